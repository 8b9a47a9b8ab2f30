#!/usr/bin/env python3
# The user's click at the pointer (the middle of the screen, where the
# desktop places a new window), through a mutter remote desktop session of
# its own: bare mutter has no pointer, so it focuses nothing by itself.
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(path, iface, method, args=None, sig=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, iface, method,
                         GLib.Variant(sig, args) if sig else None, None, 0, 5000, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession").unpack()[0]
s = "org.gnome.Mutter.RemoteDesktop.Session"
call(session, s, "Start")
call(session, s, "NotifyPointerMotionRelative", (1.0, 1.0), "(dd)")
for down in (True, False):
    call(session, s, "NotifyPointerButton", (0x110, down), "(ib)")  # BTN_LEFT
    time.sleep(0.1)
time.sleep(0.3)
call(session, s, "Stop")
sys.exit(0)
