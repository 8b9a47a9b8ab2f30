#!/usr/bin/env python3
# The user who answers the desktop portal's remote desktop question (GNOME's
# own dialog) through the accessibility bus, as a screen reader would.
#   consent.py FILE         allows the program to type: ticks "Allow remote
#                           interaction" and presses Share, then ends (one
#                           question per run)
#   consent.py FILE cancel  allows the first question (the session of the
#                           user's own keyboard, keys.py), then presses Cancel
#                           each time the question comes again
# Writes "asked", then "allowed WINDOW" or "cancelled WINDOW", to FILE. A
# later run leaves the windows that the file names alone: a second press
# would start their session again, and GNOME's portal ends when asked about
# a dialog that it is destroying.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

name = sys.argv[1]
cancelling = len(sys.argv) > 2 and sys.argv[2] == "cancel"
try:
    answered = {line.split(" ", 1)[1].strip() for line in open(name)
                if line.startswith("allowed ") or line.startswith("cancelled ")}
except OSError:
    answered = set()
out = open(name, "a", buffering=1)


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


def windows():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            application = desktop.get_child_at_index(i)
            # Not GNOME Shell's own widgets, which are many and never the question.
            if not application or application.get_name() == "gnome-shell":
                continue
            for j in range(application.get_child_count()):
                window = application.get_child_at_index(j)
                if window:
                    yield "%d %s" % (application.get_process_id(), window.path), window
        except Exception:  # an application that ends while it is read
            pass


while True:
    for key, window in windows():
        if key in answered:
            continue
        found = []
        walk(window, found)
        try:
            share = [n for n in found if n.get_role_name() == "push button" and "Share" in (n.get_name() or "")]
            if not share:
                continue
            out.write("asked\n")
            if cancelling and any(line.startswith("allowed ") for line in open(name)):
                cancel = [n for n in found if n.get_role_name() == "push button" and "Cancel" in (n.get_name() or "")]
                if cancel:
                    try:
                        Atspi.Action.do_action(cancel[0], 0)
                    except GLib.Error:  # the dialog closed as it answered
                        pass
                    out.write("cancelled %s\n" % key)
                    answered.add(key)
                continue
            for box in found:
                if box.get_role_name() == "check box" and not states(box).contains(Atspi.StateType.CHECKED):
                    Atspi.Action.do_action(box, 0)
            if not states(share[0]).contains(Atspi.StateType.SENSITIVE):
                continue
            try:
                Atspi.Action.do_action(share[0], 0)
            except GLib.Error:  # the dialog closed as it answered
                pass
            out.write("allowed %s\n" % key)
            if not cancelling:
                sys.exit(0)
            answered.add(key)
        except GLib.Error:  # a window that closes while it is read: looked at again
            pass
    time.sleep(0.2)
