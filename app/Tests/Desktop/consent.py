#!/usr/bin/env python3
# The user who allows the program to type: answers the desktop portal's
# remote desktop question (GNOME's own dialog) through the accessibility bus
# as a screen reader would, ticking "Allow remote interaction" and pressing
# Share. Writes "asked" and "allowed" to the file named by its argument.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

out = open(sys.argv[1], "a", buffering=1)


def walk(node, found):
    try:
        role = node.get_role_name()
        if role in ("check box", "push button"):
            found.append(node)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child:
                walk(child, found)
    except Exception:  # a window that closes while it is read
        pass


def states(node):
    return node.get_state_set()


while True:
    found = []
    walk(Atspi.get_desktop(0), found)
    share = [n for n in found if n.get_role_name() == "push button" and "Share" in (n.get_name() or "")]
    if share:
        out.write("asked\n")
        for box in found:
            if box.get_role_name() == "check box" and not states(box).contains(Atspi.StateType.CHECKED):
                Atspi.Action.do_action(box, 0)
        if states(share[0]).contains(Atspi.StateType.SENSITIVE) and Atspi.Action.do_action(share[0], 0):
            out.write("allowed\n")
            sys.exit(0)  # once: a second press would start the session again
    time.sleep(0.2)
