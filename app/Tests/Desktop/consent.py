#!/usr/bin/env python3
# The user who answers the desktop portal's remote desktop question (GNOME's
# own dialog) through the accessibility bus, as a screen reader would.
#   consent.py FILE           allows the program to type: ticks "Allow remote
#                             interaction" and presses Share, once
#   consent.py FILE cancel    allows the first question (the session of the
#                             user's own keyboard, keys.py), then presses
#                             Cancel each time the question comes again
# Writes "asked" and then "allowed" or "cancelled" to FILE.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

out = open(sys.argv[1], "a", buffering=1)
answer = sys.argv[2] if len(sys.argv) > 2 else "allow"
allowed = False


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


def button(found, label):
    return [n for n in found if n.get_role_name() == "push button" and label in (n.get_name() or "")]


while True:
    found = []
    walk(Atspi.get_desktop(0), found)
    share = button(found, "Share")
    if share:
        out.write("asked\n")
        if answer == "cancel" and allowed:
            cancel = button(found, "Cancel")
            if cancel and Atspi.Action.do_action(cancel[0], 0):
                out.write("cancelled\n")
                time.sleep(1)  # the dialog closes before it is looked for again
            continue
        for box in found:
            if box.get_role_name() == "check box" and not states(box).contains(Atspi.StateType.CHECKED):
                Atspi.Action.do_action(box, 0)
        if states(share[0]).contains(Atspi.StateType.SENSITIVE) and Atspi.Action.do_action(share[0], 0):
            out.write("allowed\n")
            if answer == "allow":
                sys.exit(0)  # once: a second press would start the session again
            allowed = True
            time.sleep(1)  # the dialog closes before it is looked for again
            continue
    time.sleep(0.2)
