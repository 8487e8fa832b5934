"""The tray item and notifications on real desktop components, beside the stand-ins of
test_tray.py and test_notifications.py: waybar's tray and mako under sway, xfce4-panel's
tray under X11 (dunst's clicks are in test_notifications.DunstTest). What the components
show is read from the components themselves: their menus over the accessibility bus
(a11y_menu.py), the watcher waybar runs, `makoctl`."""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell, WaylandDesktop  # noqa: E402

A11Y_MENU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_menu.py")
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"

BOTS = [
    {"id": "anna", "name": "Anna", "color": "#1e90ff", "unread": True, "running": False},
    {"id": "bert", "name": "Bert", "color": "#00ff00", "unread": False, "running": True},
]
OPEN, QUIT = "Vantel öffnen", "Vantel beenden"

# A panel of one tray along the top of the screen, for xfconfd to hand to xfce4-panel
# (without it the panel asks, in a dialog, which panel to make).
XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def need(*programs):
    missing = [p for p in programs if not shutil.which(p) and not os.access(p, os.X_OK)]
    if missing:
        raise unittest.SkipTest("not installed: %s (scripts/setup installs them)" % ", ".join(missing))


class HostSession:
    """A desktop with a real tray host (and on Wayland a real notification server), the
    app server and the shell on tray.html with two bots in its state."""

    def __init__(self, test, wayland):
        self.wayland = wayland
        self.desktop = (WaylandDesktop if wayland else Desktop)(accessibility=True, **({} if wayland else {
            "window_manager": True}))
        test.addCleanup(self.desktop.close)
        self.host = "waybar" if wayland else "xfce4-panel"
        if wayland:
            self._start_waybar()
            self._start_mako()
        else:
            self._start_xfce_panel()
        self.server = AppServer()
        test.addCleanup(self.server.close)
        self.shell = Shell(self.desktop, self.server.url("tray.html"))
        test.addCleanup(self.shell.close)
        self.server.reports.wait("ready")
        message = {"bots": BOTS, "badge": 1, "notifications": True, "tray": True, "show_badge": True}
        self.server.run("vantelDesktop.state(%s)" % json.dumps(message))
        self.server.window_state()  # the page has sent it

    def _spawn(self, cmd, name):
        log = open(os.path.join(self.desktop.tmp, name + ".log"), "w")
        proc = subprocess.Popen(cmd, env=self.desktop.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        self.desktop.procs.append(proc)
        return proc

    def _start_waybar(self):
        config = os.path.join(self.desktop.tmp, "waybar.json")
        with open(config, "w") as f:
            json.dump({"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],
                       "tray": {"icon-size": 21, "spacing": 4}}, f)
        self._spawn(["waybar", "-c", config], "waybar")
        # waybar is its own StatusNotifierWatcher and host.
        self.desktop.wait_until(lambda: self.watcher_property("IsStatusNotifierHostRegistered"), timeout=20,
                                message="waybar's tray on the bus")

    def _start_mako(self):
        config = os.path.join(self.desktop.tmp, "mako.conf")
        with open(config, "w") as f:
            f.write("default-timeout=0\n")
        self._spawn(["mako", "-c", config], "mako")
        self.desktop.wait_until(lambda: self.makoctl("list").returncode == 0, timeout=20, message="mako on the bus")

    def _start_xfce_panel(self):
        channels = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels)
        with open(os.path.join(channels, "xfce4-panel.xml"), "w") as f:
            f.write(XFCE_PANEL)
        # Started here rather than by the bus, so that it is one of the desktop's own
        # processes and ends with it (one the bus starts would outlive the test).
        self._spawn([XFCONFD], "xfconfd")
        self.desktop.wait_until(lambda: self.bus().name_has_owner("org.xfce.Xfconf"), message="xfconfd on the bus")
        self._spawn(["xfce4-panel", "--disable-wm-check"], "xfce4-panel")
        self.desktop.wait_until(lambda: self.bus().name_has_owner("org.kde.StatusNotifierWatcher"), timeout=20,
                                message="the panel's tray on the bus")

    def bus(self):
        return dbus.bus.BusConnection(self.desktop.bus_address)

    def watcher_property(self, name):
        try:
            watcher = self.bus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
            return watcher.Get("org.kde.StatusNotifierWatcher", name, dbus_interface=dbus.PROPERTIES_IFACE)
        except dbus.DBusException:
            return None

    def makoctl(self, *args):
        return subprocess.run(["makoctl", *args], env=self.desktop.env, capture_output=True, text=True)

    def a11y(self, *args):
        env = dict(os.environ)
        env.update(self.desktop.env)
        return subprocess.run(["/usr/bin/python3", A11Y_MENU, *args], env=env, capture_output=True, text=True,
                              timeout=60)

    def icon_place(self):
        """Where the host shows the item: its only icon (waybar) or tray button (xfce4-panel)."""
        role = "icon" if self.wayland else "push button"
        places = []

        def found():
            nonlocal places
            places = json.loads(self.a11y("find", self.host, role).stdout or "[]")
            return len(places) == 1
        self.desktop.wait_until(found, timeout=20, message="the item in %s" % self.host)
        return places[0]

    def click_item(self):
        """Clicks the item where the host shows it: waybar opens the item's menu on the
        first button, xfce4-panel on the third."""
        x, y, w, h = self.icon_place()
        if self.wayland:
            self.desktop.seat_do("move-to %d %d" % (x + w // 2, y + h // 2))
            self.desktop.seat_do("press")
            self.desktop.seat_do("release")
        else:
            self.desktop.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "3")

    def panel_menu_window(self):
        """Whether the panel's tray plug process shows a window of a menu's size (the
        plug's own window in the panel is as high as the panel)."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.desktop.env, capture_output=True,
                              text=True).stdout
        for line in tree.splitlines():
            found = re.search(r'\("wrapper-2\.0" "Wrapper-2\.0"\)\s+(\d+)x(\d+)', line)
            if found and int(found.group(2)) > 60:
                return True
        return False

    def menu_shown(self):
        """The menu the host shows for the item, as labels, read over the accessibility bus."""
        labels = []

        def shown():
            nonlocal labels
            entries = json.loads(self.a11y("list").stdout or "null") or []
            labels = ["---" if e["role"] == "separator" else e["name"] for e in entries]
            return bool(labels)
        self.desktop.wait_until(shown, timeout=20, message="the host's menu of the item")
        return labels


class TrayHostCases:
    wayland = False

    def test_the_host_shows_the_item_and_its_bots_and_a_click_reaches_the_page(self):
        s = HostSession(self, self.wayland)
        # Both hosts are the session's StatusNotifierWatcher themselves.
        items = s.desktop.wait_until(lambda: s.watcher_property("RegisteredStatusNotifierItems"),
                                     message="the item registered with %s" % s.host)
        self.assertEqual(len(items), 1, items)
        s.click_item()
        if self.wayland:
            labels = s.menu_shown()
            self.assertEqual(labels[0], OPEN)
            self.assertIn("Anna \u00b7 neu", labels)
            self.assertIn("Bert \u00b7 schreibt \u2026", labels)
            self.assertEqual(labels[-1], QUIT)
            self.assertEqual(s.a11y("click", "Anna \u00b7 neu").returncode, 0)
        else:
            # The panel shows the menu in a plug process whose widgets it does not expose
            # for accessibility: the keyboard walks it as a user would. The second entry
            # (separators are passed over) is the first bot.
            s.desktop.wait_until(s.panel_menu_window, message="the panel's menu")
            s.desktop.xdotool("key", "Down", "Down", "Return")
        event = s.server.reports.wait("event", where=lambda d: d["name"] == "vantel:open-bot")[0]["data"]
        self.assertEqual(event["detail"], "anna")


class XfcePanelTest(TrayHostCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("xfce4-panel", XFCONFD)


class WaybarTest(TrayHostCases, unittest.TestCase):
    wayland = True

    @classmethod
    def setUpClass(cls):
        need("waybar", "mako", "makoctl")

    def test_mako_shows_the_notification_with_the_apps_name_and_icon_and_a_click_brings_the_window_up(self):
        s = HostSession(self, wayland=True)
        s.server.run("vantelDesktop.notify({title: 'From b7', body: 'hi', bot: 'b7'})")

        def listed():
            shown = json.loads(s.makoctl("list").stdout or "{}").get("data", [[]])[0]
            return shown if len(shown) == 1 else None
        note = s.desktop.wait_until(listed, message="the notification in mako")[0]
        self.assertEqual(note["app-name"]["data"], "Vantel")
        self.assertEqual(note["app-icon"]["data"], "io.vantel.Desktop")
        self.assertEqual(note["summary"]["data"], "From b7")
        self.assertIn("default", note["actions"]["data"])
        # With a tray host the close hides the window; the click in mako brings it back.
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to be shown")
        s.server.run("vantelDesktop.windowAction('close_window')")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="the window to be hidden")
        self.assertEqual(s.makoctl("invoke").returncode, 0)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to come back")
        event = s.server.reports.wait("event", where=lambda d: d["name"] == "vantel:open-bot")[0]["data"]
        self.assertEqual(event["detail"], "b7")


if __name__ == "__main__":
    unittest.main()
