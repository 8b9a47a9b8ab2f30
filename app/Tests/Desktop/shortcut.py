#!/usr/bin/env python3
# The user in KDE's shortcut settings: gives a program's global shortcut a
# key, over kglobalaccel's D-Bus interface as the settings page does.
#   shortcut.py ACTION KEY   KEY as Qt's key number (modifiers added in);
#                            the component is whichever has ACTION.
# Prints the action's keys afterwards; exit 0 when they are KEY.
import sys

from gi.repository import Gio, GLib

action, key = sys.argv[1], int(sys.argv[2], 0)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, interface, method, args, reply):
    return bus.call_sync("org.kde.kglobalaccel", path, interface, method, args, GLib.VariantType(reply), 0, 5000,
                         None).unpack()


seen = []
for path in call("/kglobalaccel", "org.kde.KGlobalAccel", "allComponents", None, "(ao)")[0]:
    seen.append(path)
    for info in call(path, "org.kde.kglobalaccel.Component", "allShortcutInfos", None, "(a(ssssssaiai))")[0]:
        name, friendly, component, component_friendly = info[:4]
        if name != action:
            continue
        ident = [component, name, component_friendly, friendly]
        call("/kglobalaccel", "org.kde.KGlobalAccel", "setForeignShortcutKeys",
             GLib.Variant("(asa(ai))", (ident, [([key, 0, 0, 0],)])), "()")
        keys = call("/kglobalaccel", "org.kde.KGlobalAccel", "shortcutKeys", GLib.Variant("(as)", (ident,)),
                    "(a(ai))")[0]
        print(component, name, keys)
        sys.exit(0 if keys and keys[0][0][0] == key else 1)
print("none of the components %s has a shortcut %r" % (seen, action), file=sys.stderr)
sys.exit(1)
