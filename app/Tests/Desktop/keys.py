#!/usr/bin/env python3
# The user's keyboard, through the desktop's own input path: a RemoteDesktop
# portal session of its own (keyboard only), whose keys the compositor
# handles as a keyboard's, global shortcuts included.
#   keys.py FIFO OUT   start the session, then run each line read from FIFO:
#                      "down CODE..." presses the evdev key codes in order,
#                      "up CODE..." releases them in order.
# Writes "started" to OUT once the session runs (or "refused CODE"), and
# "done N" after the Nth line has been sent.
import os
import sys

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"

fifo, out = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sender = bus.get_unique_name()[1:].replace(".", "_")
loop = GLib.MainLoop()
session = None
serial = 0


def note(text):
    with open(out, "a") as f:
        f.write(text + "\n")


def request(method, args, then):
    # Each request answers on a Request object whose path the token names.
    global serial
    serial += 1
    token = "keys%d" % serial
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)

    def answered(connection, name, object_path, interface, signal, params):
        code, results = params.unpack()
        bus.signal_unsubscribe(subscription[0])
        if code != 0:
            note("refused %d" % code)
            loop.quit()
            return
        then(results)

    subscription = [bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None,
                                         Gio.DBusSignalFlags.NONE, answered)]
    options = args[-1]
    options["handle_token"] = GLib.Variant("s", token)
    bus.call_sync(PORTAL, PATH, REMOTE, method, GLib.Variant(signature(method), tuple(args)), None, 0, 30000, None)


def signature(method):
    return {"CreateSession": "(a{sv})", "SelectDevices": "(oa{sv})", "Start": "(osa{sv})"}[method]


def created(results):
    global session
    session = results["session_handle"]
    request("SelectDevices", [session, {"types": GLib.Variant("u", 1)}], lambda _: request("Start", [session, "", {}],
                                                                                            started))


def started(results):
    if not results.get("devices", 0) & 1:
        note("refused keyboard")
        loop.quit()
        return
    # mutter makes a session's keyboard at its first key, which no window
    # hears (they take up a new keyboard only once it is announced): a key
    # without a symbol makes it and types nothing.
    for pressed in (1, 0):
        bus.call_sync(PORTAL, PATH, REMOTE, "NotifyKeyboardKeysym",
                      GLib.Variant("(oa{sv}iu)", (session, {}, 0, pressed)), None, 0, 5000, None)
    note("started")
    done = [0]
    # Opened for reading and writing, so that no writer yet is no end of file.
    stream = os.fdopen(os.open(fifo, os.O_RDWR | os.O_NONBLOCK), "r")
    pending = [""]

    def readable(*_):
        try:
            pending[0] += stream.read() or ""
        except (BlockingIOError, TypeError):
            pass
        while "\n" in pending[0]:
            line, pending[0] = pending[0].split("\n", 1)
            words = line.split()
            if not words:
                continue
            pressed = 1 if words[0] == "down" else 0
            for code in words[1:]:
                bus.call_sync(PORTAL, PATH, REMOTE, "NotifyKeyboardKeycode",
                              GLib.Variant("(oa{sv}iu)", (session, {}, int(code), pressed)), None, 0, 5000, None)
            done[0] += 1
            note("done %d" % done[0])
        return True

    GLib.io_add_watch(stream.fileno(), GLib.IO_IN, readable)


request("CreateSession", [{"session_handle_token": GLib.Variant("s", "keys")}], created)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
loop.run()
