#!/usr/bin/env python3
# The desktop's system tray as the program meets it on a real desktop: a
# StatusNotifierWatcher on the session bus, which the program's tray icon
# registers with, and a user's click on an item of its menu, over the
# item's com.canonical.dbusmenu interface.
#   tray.py watch FILE       serve the watcher; each registered item's bus
#                            name and path go to FILE, one per line
#   tray.py shell FILE       the same from the desktop's own watcher (GNOME
#                            Shell's AppIndicator extension): its items, as
#                            it lists them, go to FILE as they come
#   tray.py click FILE LABEL open the menu of the last item in FILE and click
#                            the entry whose label is LABEL; exit 0 when clicked
#   tray.py find FILE LABEL  the same without the click: exit 0 once the
#                            menu has the entry
import sys
import time

from gi.repository import Gio, GLib

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(out):
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER)

    def call(connection, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            service = args.unpack()[0]
            # An item names its path, or its bus name (then the path is the standard one).
            name, item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(name + item)
            with open(out, "a") as f:
                f.write("%s %s\n" % (name, item))
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + item,)))
        invocation.return_value(None)

    def get(connection, sender, path, interface, prop):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[prop]

    def acquired(connection, name):
        connection.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)

    def owned(connection, name):
        with open(out, "a") as f:
            f.write("ready\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     acquired, owned, lambda *a: sys.exit(1))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


def shell(out):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = "org.kde.StatusNotifierWatcher"
    seen = set()
    loop = GLib.MainLoop()

    def items():
        try:
            reply = bus.call_sync(watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", (watcher, "RegisteredStatusNotifierItems")), None, 0, 5000,
                                  None)
        except GLib.Error:  # not there yet
            return None
        return reply.unpack()[0]

    def look():
        listed = items()
        if listed is None:
            return True
        if not seen:
            seen.add("")
            with open(out, "a") as f:
                f.write("ready\n")
        # The extension names an item by its bus name, or by "NAME@PATH".
        for entry in listed:
            if entry in seen:
                continue
            seen.add(entry)
            name, _, item = entry.partition("@")
            with open(out, "a") as f:
                f.write("%s %s\n" % (name, item or "/StatusNotifierItem"))
        return True

    look()
    GLib.timeout_add(100, look)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


def entries(layout):
    ident, props, children = layout
    yield ident, props
    for child in children:
        yield from entries(child)


def click(out, label, press=True):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    # Other programs have items too (KDE's portal one for a remote control
    # session): the program's is the newest whose menu has the entry.
    menus = []
    for name, item in reversed([l.split() for l in open(out) if len(l.split()) == 2]):
        try:
            menu = bus.call_sync(name, item, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, 0, 5000, None)
        except GLib.Error:  # an item that is gone
            continue
        menus.append((name, menu.unpack()[0]))
    dbusmenu = "com.canonical.dbusmenu"
    for _ in range(100):
        for name, menu in menus:
            # As a tray host does: the menu is about to open, then its layout.
            bus.call_sync(name, menu, dbusmenu, "AboutToShow", GLib.Variant("(i)", (0,)), None, 0, 5000, None)
            _, layout = bus.call_sync(name, menu, dbusmenu, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                                      None, 0, 5000, None).unpack()
            for ident, props in entries(layout):
                if props.get("label", "").replace("&", "") == label:
                    if not press:
                        return 0
                    bus.call_sync(name, menu, dbusmenu, "Event",
                                  GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0),
                                                          int(time.time()))),
                                  None, 0, 5000, None)
                    return 0
        time.sleep(0.1)
    print("no entry %r in the menu" % label, file=sys.stderr)
    return 1


if __name__ == "__main__":
    if sys.argv[1] == "watch":
        watch(sys.argv[2])
    elif sys.argv[1] == "shell":
        shell(sys.argv[2])
    else:
        sys.exit(click(sys.argv[2], sys.argv[3], sys.argv[1] == "click"))
