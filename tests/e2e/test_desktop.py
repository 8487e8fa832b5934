"""The shell as an installed desktop app: the build installed into a folder of the test's
own, started from there, and seen the way the desktop sees it. One application id on the
window (its WM_CLASS), on the session bus (the app's name and objects, the tray item, the
launcher badge), in the notifications (icon and desktop entry), and in the installed
desktop entry and icon theme that those names point at."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_files  # noqa: E402
import sni_watcher  # noqa: E402
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402
from notification_server import NotificationServer  # noqa: E402

APP_ID = "io.vantel.Desktop"
BUILD = os.environ.get("VANTEL_BUILD_DIR", os.path.join(os.path.dirname(VANTEL), "..", "..", ".."))

# What GIO and GTK make of the installed files, asked in a process of their own with the
# test's data folders.
LOOKUP = """
import json, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk
try:
    info = Gio.DesktopAppInfo.new(sys.argv[1] + ".desktop")
except TypeError:  # no such entry, or one whose program is not on PATH
    info = None
icon = Gtk.IconTheme.get_default().lookup_icon(info.get_string("Icon"), 48, 0) if info else None
print(json.dumps(None if info is None else {
    "file": info.get_filename(), "class": info.get_startup_wm_class(), "icon": info.get_string("Icon"),
    "icon_file": icon.get_filename() if icon else None, "executable": info.get_executable()}))
"""


def build_setting(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("%s is not in the build's cache" % name)


def wm_class(desktop, window):
    out = subprocess.run(["xprop", "-id", window, "WM_CLASS"], env=desktop.env, capture_output=True, text=True,
                         check=True).stdout
    # WM_CLASS(STRING) = "instance", "class"
    return [part.strip().strip('"') for part in out.split("=", 1)[1].split(",")]


class InstalledAppTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="vantel-installed-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True, capture_output=True)
        self.binary = os.path.join(self.prefix, "bin", "vantel")
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.data_dirs = os.path.join(self.prefix, "share") + ":/usr/share"

    def test_one_id_on_the_window_the_bus_and_the_notifications(self):
        d = self.desktop
        notifications = NotificationServer(d)
        self.addCleanup(notifications.close)
        watcher = sni_watcher.Watcher(d.bus_address)
        self.addCleanup(watcher.close)
        server = AppServer()
        self.addCleanup(server.close)
        shell = Shell(d, server.url("notifications.html"), binary=self.binary,
                      extra_env={"XDG_DATA_DIRS": self.data_dirs})
        self.addCleanup(shell.close)
        server.reports.wait("ready")

        # The window's class, which docks match against the entry's StartupWMClass.
        self.assertEqual(wm_class(d, d.shell_window()), [APP_ID, APP_ID])

        # The installed entry and icon, as the desktop's own libraries find them (GIO takes
        # an entry only when its program is on PATH).
        path = os.path.join(self.prefix, "bin") + ":" + d.env["PATH"]
        lookup = subprocess.run(["/usr/bin/python3", "-c", LOOKUP, APP_ID], capture_output=True, text=True,
                                env=dict(d.env, XDG_DATA_DIRS=self.data_dirs, PATH=path), check=True)
        entry = json.loads(lookup.stdout)
        self.assertIsNotNone(entry, "no desktop entry %s.desktop was installed" % APP_ID)
        self.assertEqual(entry["file"], os.path.join(self.prefix, "share", "applications", APP_ID + ".desktop"))
        self.assertEqual((entry["class"], entry["icon"], entry["executable"]), (APP_ID, APP_ID, "vantel"))
        self.assertTrue(entry["icon_file"].startswith(os.path.join(self.prefix, "share", "icons", "hicolor")),
                        entry["icon_file"])

        # On the bus: the app's name is the shell's, with the application's object under
        # the path made from the id, and the launcher entry below it.
        bus = dbus.bus.BusConnection(d.bus_address)
        self.addCleanup(bus.close)
        owner = bus.get_name_owner(APP_ID)
        pid = bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", "s", (owner,))
        self.assertEqual(int(pid), shell.proc.pid)
        app_path = "/" + APP_ID.replace(".", "/")
        introspected = bus.call_blocking(APP_ID, app_path, "org.freedesktop.DBus.Introspectable", "Introspect",
                                         "", ())
        self.assertIn('<interface name="org.gtk.Application">', introspected)
        self.assertIn('<node name="LauncherEntry"/>', introspected)

        # The tray item carries the id; its object path is the id made fit for a path.
        name, path = watcher.registered()
        self.assertEqual(path, "/org/ayatana/NotificationItem/io_vantel_Desktop")
        self.assertEqual(sni_watcher.Item(d.bus_address, name, path).properties()["Id"], APP_ID)

        # A notification names the app's entry and its installed icon.
        server.run("vantelDesktop.notify({title: 'Hello', body: 'from b1', bot: 'b1'})")
        note = d.wait_until(lambda: notifications.notifies(), message="the notification")[-1]
        self.assertEqual((note["app_icon"], note["hints"]["desktop-entry"]), (entry["icon"], APP_ID))
        self.assertEqual(note["sender"], owner)

        # The badge comes from the launcher entry's object, for the installed entry.
        server.run("badge(4, true)")
        badge = d.wait_until(lambda: notifications.badges(), message="the badge")[-1]
        self.assertEqual(badge["uri"], "application://%s" % os.path.basename(entry["file"]))
        self.assertEqual((badge["path"], badge["sender"]), (app_path + "/LauncherEntry", owner))

    def test_the_installed_program_finds_its_relay_and_updater(self):
        # Installed under a prefix the build was not configured for: the update check's
        # child (the installed program) loads the installed library and fetches the offer.
        server = AppServer()
        self.addCleanup(server.close)
        page, updates = net_files.serve_page_and_manifest(server)
        shell = Shell(self.desktop, page, {"VANTEL_UPDATE_URL": updates}, binary=self.binary)
        self.addCleanup(shell.close)
        offer = self.desktop.wait_until(lambda: net_files.update_state(server), timeout=60, message="the offer")
        self.assertEqual((offer["version"], offer["state"]), (net_files.MANIFEST["version"], "available"))
        self.assertNotIn("unavailable", shell.stderr())
        self.assertNotIn("update:", shell.stderr())
        # The library found is the installed one, not the build folder's.
        libraries = [os.path.join(d, f) for d, _, files in os.walk(self.prefix) for f in files
                     if f == net_files.LIBRARY]
        self.assertEqual(len(libraries), 1, libraries)
        self.assertIn(libraries[0], net_files.held_files(shell.proc.pid))

    def test_command_line(self):
        cases = [
            (["--version"], 0, "vantel %s\n" % build_setting("VANTEL_APP_VERSION"), ""),
            (["--help"], 0, "usage: vantel", ""),
            (["-h"], 0, "usage: vantel", ""),
            (["--bogus"], 2, "", "vantel: unknown argument '--bogus'\nusage: vantel"),
            (["https://app.example"], 2, "", "vantel: unknown argument 'https://app.example'\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                # No display and no bus: these answer before any window is made.
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.desktop.env["HOME"]}
                result = subprocess.run([self.binary, *args], env=env, capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertTrue(result.stderr.startswith(err), result.stderr)
        help_text = subprocess.run([self.binary, "--help"], capture_output=True, text=True).stdout
        for name in ("VANTEL_SERVER_URL", "VANTEL_HIDDEN", "VANTEL_UPDATE_URL"):
            self.assertIn(name, help_text)

    def test_without_a_graphical_session_it_says_so(self):
        env = {k: v for k, v in self.desktop.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        result = subprocess.run([self.binary], env=env, capture_output=True, text=True, timeout=20)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set", result.stderr)


if __name__ == "__main__":
    unittest.main()
