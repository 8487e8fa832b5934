#!/usr/bin/python3
"""A stand-in panel for tray items: owns org.kde.StatusNotifierWatcher on the session bus.

Run as a program (with /usr/bin/python3, for python3-dbus and python3-gi), it answers
RegisterStatusNotifierItem, says a host is registered, and writes one line to standard
output per event, flushed at once:

    ready
    registered <bus name> <object path>
    unregistered <bus name> <object path>

Imported, it offers Watcher (starts the program and follows its lines) and Item (reads a
registered item's properties and menu, and clicks menu entries), both with dbus-python
calls that need no main loop.
"""
import os
import subprocess
import sys
import threading
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def serve():
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def say(*words):
        sys.stdout.write(" ".join(words) + "\n")
        sys.stdout.flush()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []  # (bus name, path)

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # Items name either their object path (then the sender is the bus name) or a bus name.
            name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            entry = (str(name), str(path))
            if entry not in self.items:
                self.items.append(entry)
            self.StatusNotifierItemRegistered(name + path)
            say("registered", *entry)

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemUnregistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        def _props(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self._props()[prop]

        @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self._props()

        def gone(self, name, old, new):
            if new or not old:
                return
            for entry in [e for e in self.items if e[0] == name]:
                self.items.remove(entry)
                self.StatusNotifierItemUnregistered(entry[0] + entry[1])
                say("unregistered", *entry)

    watcher = Watcher()
    bus.add_signal_receiver(watcher.gone, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus")
    owned = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # the name lasts as long as this object
    say("ready")
    GLib.MainLoop().run()
    del owned


class Watcher:
    """The stand-in watcher as a child process on the given bus."""

    def __init__(self, bus_address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__)], env=env,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(lambda words: words == ["ready"])

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.split())
                self.cond.notify_all()

    def wait_line(self, match, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [w for w in self.lines if match(w)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("watcher saw no such line; it saw %r" % self.lines)
                self.cond.wait(left)

    def registered(self, count=1):
        """(bus name, path) of the count-th registration."""
        words = self.wait_line(lambda w: w[0] == "registered", count)
        return words[1], words[2]

    def count(self, what):
        with self.cond:
            return sum(1 for w in self.lines if w[0] == what)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.proc.stdout.close()


def plain(value):
    """dbus-python values as plain Python ones (bytes for byte arrays)."""
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    return value


class Item:
    """A registered tray item, seen the way a panel sees it."""

    def __init__(self, bus_address, name, path):
        self.bus = dbus.bus.BusConnection(bus_address)
        self.name, self.path = name, path

    def properties(self):
        obj = self.bus.get_object(self.name, self.path, introspect=False)
        return plain(obj.GetAll(ITEM, dbus_interface=PROPS))

    def menu(self):
        """The menu's entries below its root: a list of dicts of their properties, with "id"."""
        menu_path = self.properties()["Menu"]
        obj = self.bus.get_object(self.name, menu_path, introspect=False)
        _revision, root = obj.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        entries = []
        for child in plain(root)[2]:
            ident, props, _children = child
            entry = dict(props)
            entry["id"] = ident
            entries.append(entry)
        return entries

    def secondary_activate(self):
        """A middle click on the item."""
        obj = self.bus.get_object(self.name, self.path, introspect=False)
        obj.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)

    def provide_token(self, token):
        """What a Wayland desktop does just before it sends a click: hands the item an
        activation token for it."""
        obj = self.bus.get_object(self.name, self.path, introspect=False)
        obj.ProvideXdgActivationToken(token, dbus_interface=ITEM)

    def click(self, ident, wait_reply=True, time=0):
        """Sends the entry's "clicked" event (with the panel's timestamp); without
        wait_reply it does not wait for the answer (a click that ends the program may end
        it before it answers)."""
        menu_path = self.properties()["Menu"]
        obj = self.bus.get_object(self.name, menu_path, introspect=False)
        obj.Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(time), dbus_interface=MENU,
                  ignore_reply=not wait_reply)


if __name__ == "__main__":
    serve()
