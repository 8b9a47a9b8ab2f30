#!/usr/bin/python3
# Runs inside a terminal: puts the terminal in raw mode and appends every
# byte it receives to the file named by its argument, so a test can see what
# a paste typed (a literal ^V arrives as \x16). Writes "ready\n" to the file
# first; ends when the file "<file>.end" appears or after 120 s.
import os
import select
import sys
import termios
import time
import tty

out = sys.argv[1]
fd = sys.stdin.fileno()
saved = termios.tcgetattr(fd)
tty.setraw(fd)
try:
    with open(out, "ab", buffering=0) as log:
        log.write(b"ready\n")
        end = time.monotonic() + 120
        while time.monotonic() < end and not os.path.exists(out + ".end"):
            readable, _, _ = select.select([fd], [], [], 0.2)
            if readable:
                data = os.read(fd, 4096)
                if not data:
                    break
                log.write(data)
finally:
    termios.tcsetattr(fd, termios.TCSADRAIN, saved)
