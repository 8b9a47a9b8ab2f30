#!/usr/bin/python3
# A GTK 3 text view in a process of its own, the window a paste is aimed at.
# It says "ready" once it has the keyboard focus and "text:<text>" (newlines
# as \n) on every change; it ends when its standard input closes or after 120 s.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="gtk text view")
window.set_default_size(420, 160)
view = Gtk.TextView()
window.add(view)
buffer = view.get_buffer()
buffer.connect("changed", lambda b: say("text:" + b.get_text(b.get_start_iter(), b.get_end_iter(), True).replace("\n", "\\n")))
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()

ready = [False]


def poll():
    if not ready[0] and window.is_active() and view.has_focus():
        ready[0] = True
        say("ready")
    elif not ready[0]:
        window.present()
    return True


def stdin_closed(*_):
    Gtk.main_quit()
    return False


GLib.timeout_add(20, poll)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, stdin_closed)
GLib.timeout_add_seconds(120, Gtk.main_quit)
Gtk.main()
