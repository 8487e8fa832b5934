"""A whole GNOME Shell 43 desktop, headless, for the end-to-end tests: gnome-shell as its
own Wayland compositor with one virtual monitor, its notification servers, and (unless
told otherwise) the AppIndicator extension as Ubuntu ships it; the shell under test runs
as root on the same session bus.

gnome-shell runs as an unprivileged user in a mount namespace of its own: an empty tmpfs
over /run/systemd (where logind's seats are, it would take the logind path and die) and a
system bus of its own under /run/dbus (its quick settings ask UPower there). A small
extension of the test's own turns on the unsafe mode, so that org.gnome.Shell.Eval
answers: through it the test reads the windows as mutter has them and gives the seat a
virtual pointer and keyboard (without a keyboard no window gets the focus), whose clicks
reach the top bar, its menus and the notification banners as a user's would."""
import ast
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import harness

USER = 65534
SCREEN = (1600, 1000)
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
UNSAFE = "unsafe-mode@vantel.test"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%(socket)s</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

START = """#!/bin/sh
mount -t tmpfs tmpfs /run/systemd || exit 1
mount -t tmpfs tmpfs /run/dbus || exit 1
dbus-daemon --system --fork --nopidfile --print-pid=1 > "$1/system-bus.pid" || exit 1
exec setpriv --reuid=%(user)d --regid=%(user)d --clear-groups env -i HOME="$1/home" XDG_RUNTIME_DIR="$1/run" \\
  DBUS_SESSION_BUS_ADDRESS="$2" GSETTINGS_BACKEND=keyfile PATH=/usr/bin:/bin XDG_SESSION_TYPE=wayland \\
  gnome-shell --headless --wayland --no-x11 --virtual-monitor %(w)dx%(h)d --wayland-display gnome-test
"""

# The pointer and keyboard made once per desktop, kept on the shell's global object.
DEVICES = """
const Clutter = imports.gi.Clutter;
if (!global._testPointer) {
  const seat = Clutter.get_default_backend().get_default_seat();
  global._testPointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
  global._testKeyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
}
const now = () => Clutter.get_current_event_time() * 1000;
"""

WINDOWS = """
const tracker = imports.gi.Shell.WindowTracker.get_default();
JSON.stringify(global.get_window_actors().map(a => a.meta_window).map(w => ({
  title: w.get_title(), wm_class: w.get_wm_class(), minimized: w.minimized, focused: w.has_focus(),
  attention: w.demands_attention, app: tracker.get_window_app(w) ? tracker.get_window_app(w).get_id() : null})))
"""

DISMISS_SYSTEM = """
const tray = imports.ui.main.messageTray;
const system = tray.getSources().filter(s => s.notifications.some(n => n.title == 'Screen Lock disabled'));
system.forEach(s => s.destroy());
system.length > 0
"""

DESKTOP_ENTRY = """[Desktop Entry]
Type=Application
Name=Vantel
Exec=%(exec)s
Icon=io.vantel.Desktop
Terminal=false
StartupNotify=true
StartupWMClass=io.vantel.Desktop
"""


class GnomeShellDesktop:
    def __init__(self, appindicator=True, vantel=None, desktop_entry=True):
        for tool in ("gnome-shell", "gjs", "unshare", "setpriv", "dbus-daemon"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is not installed (scripts/packages/gnome.txt)" % tool)
        self.tmp = tempfile.mkdtemp(prefix="vantel-gnome-")
        os.chmod(self.tmp, 0o755)
        self.procs = []
        self.system_bus_pid = None
        home = os.path.join(self.tmp, "home")
        run = os.path.join(self.tmp, "run")
        os.makedirs(os.path.join(home, ".config", "glib-2.0", "settings"))
        os.makedirs(os.path.join(home, ".local", "share", "applications"))
        os.makedirs(run, mode=0o700)
        extensions = [UNSAFE] + ([APPINDICATOR] if appindicator else [])
        with open(os.path.join(home, ".config", "glib-2.0", "settings", "keyfile"), "w") as f:
            f.write("[org/gnome/shell]\nenabled-extensions=%r\ndisable-user-extensions=false\n"
                    "welcome-dialog-last-shown-version='999'\n" % extensions)

        ext = os.path.join(home, ".local", "share", "gnome-shell", "extensions", UNSAFE)
        os.makedirs(ext)
        with open(os.path.join(ext, "metadata.json"), "w") as f:
            json.dump({"uuid": UNSAFE, "name": "unsafe mode", "description": "tests", "shell-version": ["43"]}, f)
        with open(os.path.join(ext, "extension.js"), "w") as f:
            f.write("function init() {\n  return {enable() { global.context.unsafe_mode = true; }, disable() {}};\n}\n")
        # The app's desktop entry, as the package installs it: GNOME Shell matches the window
        # to it and accepts the app's notifications only when it finds it.
        if desktop_entry:
            with open(os.path.join(home, ".local", "share", "applications", "io.vantel.Desktop.desktop"), "w") as f:
                f.write(DESKTOP_ENTRY % {"exec": vantel or "vantel"})
        for root, dirs, files in os.walk(home):
            for name in dirs + files:
                os.chown(os.path.join(root, name), USER, USER)
        os.chown(home, USER, USER)
        os.chown(run, USER, USER)

        socket = os.path.join(self.tmp, "bus")
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % {"socket": socket})
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        os.chmod(socket, 0o777)

        script = os.path.join(self.tmp, "start.sh")
        with open(script, "w") as f:
            f.write(START % {"user": USER, "w": SCREEN[0], "h": SCREEN[1]})
        os.chmod(script, 0o755)
        self.log_path = os.path.join(self.tmp, "gnome-shell.log")
        self.log = open(self.log_path, "w")
        self.shell_proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", script, self.tmp,
                                            self.bus_address], stdout=self.log, stderr=subprocess.STDOUT,
                                           start_new_session=True)
        self.display = os.path.join(run, "gnome-test")
        own_run = os.path.join(self.tmp, "root-run")
        os.makedirs(own_run, mode=0o700)
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus_address, WAYLAND_DISPLAY=self.display,
                        GDK_BACKEND="wayland", XDG_RUNTIME_DIR=own_run, XDG_SESSION_TYPE="wayland",
                        XDG_CURRENT_DESKTOP="GNOME")
        self.env.pop("DISPLAY", None)
        try:
            self.wait_until(self._ready, timeout=60, message="gnome-shell to start")
            if appindicator:
                self.wait_until(lambda: self.name_owned("org.kde.StatusNotifierWatcher"), timeout=20,
                                message="the AppIndicator extension's watcher")
            self.eval(DEVICES + "true")
            # GNOME Shell starts in the overview; a user's session leaves it at the first click.
            self.wait_until(lambda: self.eval("imports.ui.main.overview.hide(); !imports.ui.main.overview.visible"),
                            timeout=20, message="the overview to close")
            # Without a display manager GNOME Shell cannot lock the screen and says so in a
            # banner that stays until it is clicked, in front of every later one.
            self.wait_until(lambda: self.eval(DISMISS_SYSTEM), timeout=20, message="the screen-lock banner")
        except BaseException:
            self.close()
            raise

    def _ready(self):
        if self.shell_proc.poll() is not None:
            raise AssertionError("gnome-shell ended: " + self.log_text()[-3000:])
        try:
            return self.eval("global.context.unsafe_mode") is True
        except AssertionError:
            return False

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_until(self, what, timeout=30, message="condition"):
        return harness.wait_until(what, timeout, message, step=0.1)

    def name_owned(self, name):
        r = subprocess.run(["gdbus", "call", "--address", self.bus_address, "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                            name], capture_output=True, text=True, timeout=20)
        return r.stdout.strip() == "(true,)"

    def eval(self, script):
        """The value of a script run inside GNOME Shell (its JSON, decoded)."""
        r = subprocess.run(["gdbus", "call", "--address", self.bus_address, "--dest", "org.gnome.Shell",
                            "--object-path", "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", script],
                           capture_output=True, text=True, timeout=20)
        out = r.stdout.strip()
        if not out.startswith("(true, "):
            raise AssertionError("Eval failed: %s %s" % (out, r.stderr.strip()))
        value = json.loads(ast.literal_eval(out[len("(true, "):-1]) or "null")
        if isinstance(value, str):
            try:
                value = json.loads(value)
            except ValueError:
                pass
        return value

    def windows(self):
        return self.eval(WINDOWS)

    def window(self, wm_class="io.vantel.Desktop"):
        return next((w for w in self.windows() if w["wm_class"] == wm_class), None)

    def click(self, x, y):
        """A real left click through the seat, at screen point (x, y)."""
        self.eval(DEVICES + "global._testPointer.notify_absolute_motion(now(), %d, %d); true" % (x, y))
        time.sleep(0.15)
        self.eval(DEVICES + "global._testPointer.notify_button(now(), Clutter.BUTTON_PRIMARY, "
                  "Clutter.ButtonState.PRESSED); true")
        time.sleep(0.08)
        self.eval(DEVICES + "global._testPointer.notify_button(now(), Clutter.BUTTON_PRIMARY, "
                  "Clutter.ButtonState.RELEASED); true")
        time.sleep(0.3)

    def click_centre(self, box):
        x, y, w, h = box[:4]
        self.click(int(x + w / 2), int(y + h / 2))

    def tray_item(self):
        """(x, y, width, height) of the shell's item in the top bar, or None."""
        return self.eval("""
            const area = imports.ui.main.panel.statusArea;
            const key = Object.keys(area).find(k => k.endsWith('/org/ayatana/NotificationItem/io_vantel_Desktop'));
            const item = key ? area[key] : null;
            JSON.stringify(item ? [...item.get_transformed_position(), item.width, item.height] : null)""")

    def tray_menu(self):
        """The open menu of the item: its entries as [label, x, y, width, height], or None while it is shut."""
        return self.eval("""
            const area = imports.ui.main.panel.statusArea;
            const key = Object.keys(area).find(k => k.endsWith('/org/ayatana/NotificationItem/io_vantel_Desktop'));
            const item = key ? area[key] : null;
            JSON.stringify(item && item.menu.isOpen ? item.menu._getMenuItems().map(it =>
              [it.label ? it.label.text : '', ...it.get_transformed_position(), it.width, it.height]) : null)""")

    def banner(self):
        """The notification banner shown: [x, y, width, height, title], or None."""
        return self.eval("""
            const b = imports.ui.main.messageTray._banner;
            JSON.stringify(b && b.width > 0 ? [...b.get_transformed_position(), b.width, b.height,
                                               b.notification ? b.notification.title : null] : null)""")

    def close(self):
        if self.shell_proc.poll() is None:
            os.killpg(self.shell_proc.pid, signal.SIGTERM)
            try:
                self.shell_proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.shell_proc.pid, signal.SIGKILL)
                self.shell_proc.wait()
        pid_file = os.path.join(self.tmp, "system-bus.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                text = f.read().strip()
            if text.isdigit():
                try:
                    os.kill(int(text), signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(5)
            if proc.stdout:
                proc.stdout.close()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
