#!/usr/bin/env python3
# A GTK 3 window with one text view that takes the keyboard focus and writes
# its whole text, as one JSON line, to the file named by its argument each
# time the text changes: what a user's editor would show.
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

out = open(sys.argv[1], "a", buffering=1)
window = Gtk.Window(title="typed-text")
window.set_default_size(400, 200)
view = Gtk.TextView()
window.add(view)
buffer = view.get_buffer()


def changed(b):
    text = b.get_text(b.get_start_iter(), b.get_end_iter(), True)
    out.write(json.dumps({"text": text}) + "\n")


def focused(*_):
    out.write(json.dumps({"focus": True}) + "\n")
    return False


def pressed(_, event):
    # Which keys came, for the failure messages of tests the text did not reach.
    out.write(json.dumps({"key": Gdk.keyval_name(event.keyval), "state": int(event.state)}) + "\n")
    return False


buffer.connect("changed", changed)
view.connect("key-press-event", pressed)
window.connect("focus-in-event", focused)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()
out.write(json.dumps({"ready": True}) + "\n")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
Gtk.main()
