#!/usr/bin/python3
"""A stand-in desktop notification server for the end-to-end tests.

Run as a program on the test's session bus, it owns org.freedesktop.Notifications (unless
--no-service), answers GetCapabilities, GetServerInformation, Notify and CloseNotification,
and records every call. A second connection owns io.vantel.TestNotifications and lets the
test look at what happened and act as the user would: Invoke sends ActionInvoked (first
ActivationToken when the test gives a token, as a server on Wayland does; InvokeRepeated
reports one click several times over, as GNOME Shell does) and Close sends
NotificationClosed, all as unicast signals to the connection that posted the
notification, as real servers do. Spoof sends an ActionInvoked from that second connection,
which is not the notification server. With --gtk it also serves org.gtk.Notifications
(GNOME Shell's), and ActivateGtk clicks one of those the way GNOME Shell does: the app's
action over org.freedesktop.Application. The same connection records the launcher-badge
signals (com.canonical.Unity.LauncherEntry.Update) it sees on the bus.

Imported as a module, NotificationServer starts the program and talks to it.
"""
import json
import os
import subprocess
import sys

SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
GTK_SERVICE = "org.gtk.Notifications"
GTK_PATH = "/org/gtk/Notifications"
CONTROL = "io.vantel.TestNotifications"
CONTROL_PATH = "/control"
BADGE_INTERFACE = "com.canonical.Unity.LauncherEntry"


def _plain(value):
    """dbus-python values as JSON-friendly ones (booleans stay booleans)."""
    import dbus

    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Array):
        return [_plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


def _type_names(props):
    return {str(k): type(v).__name__ for k, v in props.items()}


def _serve(argv):
    import argparse

    import dbus
    import dbus.lowlevel
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    parser = argparse.ArgumentParser()
    parser.add_argument("--caps", default="actions,body,body-markup")
    parser.add_argument("--first-id", type=int, default=7)
    parser.add_argument("--no-service", action="store_true")
    parser.add_argument("--gtk", choices=["off", "on", "refuse"], default="off",
                        help="also own org.gtk.Notifications (GNOME Shell's), or own it and refuse every notification")
    args = parser.parse_args(argv)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    service_bus = dbus.SessionBus(private=True)
    control_bus = dbus.SessionBus(private=True)
    state = {"calls": [], "live": {}, "next": args.first_id, "badges": [], "gtk_calls": [], "gtk_live": {}}

    def unicast(conn, destination, member, signature, *values):
        msg = dbus.lowlevel.SignalMessage(PATH, SERVICE, member)
        msg.set_destination(destination)
        msg.append(*values, signature=signature)
        conn.send_message(msg)

    class Server(dbus.service.Object):
        @dbus.service.method(SERVICE, in_signature="", out_signature="as")
        def GetCapabilities(self):
            state["calls"].append({"method": "GetCapabilities"})
            return dbus.Array([c for c in args.caps.split(",") if c], signature="s")

        @dbus.service.method(SERVICE, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            state["calls"].append({"method": "GetServerInformation"})
            return ("stand-in", "vantel tests", "1.0", "1.2")

        @dbus.service.method(SERVICE, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire, sender=None):
            replaces_id = int(replaces_id)
            if replaces_id and replaces_id in state["live"]:
                nid = replaces_id
            else:
                nid = state["next"]
                state["next"] += 1
            note = {"method": "Notify", "id": nid, "app_name": str(app_name), "replaces_id": replaces_id,
                    "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                    "actions": _plain(actions), "hints": _plain(hints), "hint_types": _type_names(hints),
                    "expire_timeout": int(expire), "sender": str(sender)}
            state["calls"].append(note)
            state["live"][nid] = note
            return dbus.UInt32(nid)

        @dbus.service.method(SERVICE, in_signature="u", out_signature="", sender_keyword="sender")
        def CloseNotification(self, nid, sender=None):
            state["calls"].append({"method": "CloseNotification", "id": int(nid)})
            note = state["live"].pop(int(nid), None)
            if note:
                unicast(service_bus, note["sender"], "NotificationClosed", "uu", dbus.UInt32(nid), dbus.UInt32(3))

    class GtkServer(dbus.service.Object):
        """org.gtk.Notifications as GNOME Shell serves it: one notification per (app, id)."""

        @dbus.service.method(GTK_SERVICE, in_signature="ssa{sv}", out_signature="", sender_keyword="sender")
        def AddNotification(self, app_id, nid, notification, sender=None):
            call = {"method": "AddNotification", "app_id": str(app_id), "id": str(nid),
                    "notification": _plain(notification), "sender": str(sender)}
            state["gtk_calls"].append(call)
            if args.gtk == "refuse":
                raise dbus.exceptions.DBusException("No such app", name="org.gtk.Notifications.InvalidApp")
            state["gtk_live"][(str(app_id), str(nid))] = call

        @dbus.service.method(GTK_SERVICE, in_signature="ss", out_signature="")
        def RemoveNotification(self, app_id, nid):
            state["gtk_calls"].append({"method": "RemoveNotification", "app_id": str(app_id), "id": str(nid)})
            state["gtk_live"].pop((str(app_id), str(nid)), None)

    class Control(dbus.service.Object):
        @dbus.service.method(CONTROL, in_signature="", out_signature="s")
        def Calls(self):
            return json.dumps(state["calls"])

        @dbus.service.method(CONTROL, in_signature="", out_signature="s")
        def Live(self):
            return json.dumps({str(k): v for k, v in state["live"].items()})

        @dbus.service.method(CONTROL, in_signature="", out_signature="s")
        def Badges(self):
            return json.dumps(state["badges"])

        def _click(self, bus, nid, action, token="", times=1):
            note = state["live"].get(int(nid))
            if not note:
                return False
            for _ in range(times):
                if token:
                    unicast(bus, note["sender"], "ActivationToken", "us", dbus.UInt32(nid), str(token))
                unicast(bus, note["sender"], "ActionInvoked", "us", dbus.UInt32(nid), str(action))
            return True

        @dbus.service.method(CONTROL, in_signature="uss", out_signature="b")
        def Invoke(self, nid, action, token):
            """A click, sent by the notification server; with an activation token unless it is empty."""
            return self._click(service_bus, nid, action, token)

        @dbus.service.method(CONTROL, in_signature="ussu", out_signature="b")
        def InvokeRepeated(self, nid, action, token, times):
            """One click reported `times` times over, as GNOME Shell does for a notification
            that replaced another."""
            return self._click(service_bus, nid, action, token, int(times))

        @dbus.service.method(CONTROL, in_signature="us", out_signature="b")
        def Spoof(self, nid, action):
            """The same signal, sent by another client of the bus."""
            return self._click(control_bus, nid, action)

        @dbus.service.method(CONTROL, in_signature="", out_signature="s")
        def GtkCalls(self):
            return json.dumps(state["gtk_calls"])

        @dbus.service.method(CONTROL, in_signature="", out_signature="s")
        def GtkLive(self):
            return json.dumps(sorted(nid for _app, nid in state["gtk_live"]))

        @dbus.service.method(CONTROL, in_signature="ss", out_signature="b")
        def ActivateGtk(self, nid, startup_id):
            """A click on a notification of org.gtk.Notifications, as GNOME Shell 43 makes it:
            the app's default action over org.freedesktop.Application, with the click's time
            as the platform data's desktop-startup-id."""
            found = [c for (app, n), c in state["gtk_live"].items() if n == nid]
            if not found:
                return False
            note = found[0]["notification"]
            app = found[0]["app_id"]
            action = note["default-action"]
            action = action[len("app."):] if action.startswith("app.") else action
            target = note.get("default-action-target")
            params = dbus.Array([dbus.String(target, variant_level=1)] if target is not None else [], signature="v")
            obj = service_bus.get_object(app, "/" + app.replace(".", "/"), introspect=False)
            obj.ActivateAction(action, params, {"desktop-startup-id": dbus.String(startup_id, variant_level=1)},
                               dbus_interface="org.freedesktop.Application")
            return True

        @dbus.service.method(CONTROL, in_signature="uu", out_signature="b")
        def Close(self, nid, reason):
            note = state["live"].pop(int(nid), None)
            if not note:
                return False
            unicast(service_bus, note["sender"], "NotificationClosed", "uu", dbus.UInt32(nid), dbus.UInt32(reason))
            return True

    def on_badge(uri, props, sender=None, path=None):
        state["badges"].append({"uri": str(uri), "props": _plain(props), "types": _type_names(props),
                                "sender": str(sender), "path": str(path)})

    control_bus.add_signal_receiver(on_badge, signal_name="Update", dbus_interface=BADGE_INTERFACE,
                                    sender_keyword="sender", path_keyword="path")
    if not args.no_service:
        Server(service_bus, PATH)
        service_bus.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if args.gtk != "off":
        GtkServer(service_bus, GTK_PATH)
        service_bus.request_name(GTK_SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    Control(control_bus, CONTROL_PATH)
    control_bus.request_name(CONTROL, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    loop = GLib.MainLoop()
    for conn in (service_bus, control_bus):
        conn.call_on_disconnection(lambda _conn: loop.quit())  # the bus ended: so does the server
    print("ready", flush=True)
    loop.run()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%(socket)s</listen>
  <servicedir>%(services)s</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A session bus of the test's own whose only activatable services are the ones
    given: unlike the desktop's bus, it cannot start an installed notification daemon.
    With activatable=True the bus starts the stand-in server on the first call to it."""

    def __init__(self, desktop, activatable=False, caps="actions,body,body-markup"):
        folder = os.path.join(desktop.tmp, "private-bus")
        services = os.path.join(folder, "services")
        os.makedirs(services)
        socket = os.path.join(folder, "bus")
        self.address = "unix:path=" + socket
        if activatable:
            with open(os.path.join(services, "stand-in-notifications.service"), "w") as f:
                f.write("[D-BUS Service]\nName=%s\nExec=/usr/bin/env DBUS_SESSION_BUS_ADDRESS=%s /usr/bin/python3 %s "
                        "--caps %s\n" % (SERVICE, self.address, os.path.abspath(__file__), caps))
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % {"socket": socket, "services": services})
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.proc.stdout.close()


class NotificationServer:
    """The stand-in server as a child process on a desktop's session bus, with its controls."""

    def __init__(self, desktop, caps="actions,body,body-markup", service=True, address=None, start=True, gtk="off"):
        """address: the bus to be on (the desktop's by default); start=False: the bus
        starts the server itself when it is first called (see PrivateBus)."""
        import dbus

        address = address or desktop.bus_address
        self.proc = None
        if start:
            cmd = ["/usr/bin/python3", os.path.abspath(__file__), "--caps", caps]
            if not service:
                cmd.append("--no-service")
            cmd += ["--gtk", gtk]
            env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS=address)
            self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = self.proc.stdout.readline().strip()
            if line != "ready":
                self.close()
                raise AssertionError("the stand-in notification server did not start")
        self.bus = dbus.bus.BusConnection(address)

    @property
    def control(self):
        import dbus

        return dbus.Interface(self.bus.get_object(CONTROL, CONTROL_PATH, introspect=False), CONTROL)

    def running(self):
        return bool(self.bus.name_has_owner(CONTROL))

    def calls(self, method=None):
        return [c for c in json.loads(self.control.Calls()) if method is None or c["method"] == method]

    def notifies(self):
        return self.calls("Notify")

    def live(self):
        return {int(k): v for k, v in json.loads(self.control.Live()).items()}

    def badges(self):
        return json.loads(self.control.Badges())

    def invoke(self, nid, action="default", token="", times=1):
        if times == 1:
            return bool(self.control.Invoke(nid, action, token))
        return bool(self.control.InvokeRepeated(nid, action, token, times))

    def spoof(self, nid, action="default"):
        return bool(self.control.Spoof(nid, action))

    def gtk_calls(self, method=None):
        return [c for c in json.loads(self.control.GtkCalls()) if method is None or c["method"] == method]

    def gtk_live(self):
        return json.loads(self.control.GtkLive())

    def activate_gtk(self, nid, startup_id):
        return bool(self.control.ActivateGtk(nid, startup_id))

    def close_notification(self, nid, reason=2):
        return bool(self.control.Close(nid, reason))

    def close(self):
        if getattr(self, "bus", None) is not None:
            self.bus.close()
            self.bus = None
        if self.proc is None:
            return
        self.proc.stdout.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


if __name__ == "__main__":
    _serve(sys.argv[1:])
