#!/usr/bin/python3
"""Reads a tray item the way a panel does, for the memory-growth figure: on every signal
of a registered item (a new icon, title, label or status) all its properties, and on
every change of its menu (LayoutUpdated, ItemsPropertiesUpdated) the whole menu layout.
Run on the test's bus (DBUS_SESSION_BUS_ADDRESS) beside the stand-in watcher; prints the
number of reads when it is ended."""
import signal
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    reads = {"properties": 0, "layout": 0}
    items = {}  # bus name -> (item path, menu path)

    def done(kind):
        def count(*_):
            reads[kind] += 1
        return count

    def failed(*_):
        pass

    def read_item(name):
        path, _menu = items[name]
        bus.get_object(name, path, introspect=False).GetAll(
            ITEM, dbus_interface=PROPS, reply_handler=done("properties"), error_handler=failed)

    def read_menu(name):
        _path, menu = items[name]
        if menu:
            bus.get_object(name, menu, introspect=False).GetLayout(
                0, -1, dbus.Array([], signature="s"), dbus_interface=MENU, reply_handler=done("layout"),
                error_handler=failed)

    def registered(service):
        name, _, path = str(service).partition("/")
        path = "/" + path
        props = bus.get_object(name, path, introspect=False).GetAll(ITEM, dbus_interface=PROPS)
        items[name] = (path, str(props.get("Menu", "")))
        read_item(name)
        read_menu(name)

    def item_signal(*_args, sender=None, member=None, interface=None):
        if sender not in items:
            return
        if interface == MENU:
            if member in ("LayoutUpdated", "ItemsPropertiesUpdated"):
                read_menu(sender)
        elif member and member.startswith(("New", "XAyatanaNew")):
            read_item(sender)

    bus.add_signal_receiver(registered, signal_name="StatusNotifierItemRegistered",
                            dbus_interface="org.kde.StatusNotifierWatcher")
    bus.add_signal_receiver(item_signal, sender_keyword="sender", member_keyword="member",
                            interface_keyword="interface")
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    print("reads %d properties, %d layouts" % (reads["properties"], reads["layout"]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
