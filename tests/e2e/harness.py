"""End-to-end harness: the real `vantel` under Xvfb, or a headless Wayland compositor,
with a private session bus.

A Desktop gives each test an X display, a D-Bus session bus, fresh XDG folders and a
recording default browser; a HeadlessWaylandDesktop the same on a headless Wayland
compositor: SwayDesktop (also WaylandDesktop) with a virtual pointer and keyboard,
MutterDesktop, KWinDesktop; an AppServer serves the test pages on loopback and collects
what the pages report. Pages report with `report(kind, data)` from pages/common.js.
"""
import http.server
import json
import os
import re
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "pages")
APP_ID = "io.vantel.Desktop"
VANTEL = os.environ.get("VANTEL_BIN", os.path.join(HERE, "..", "..", "build", "src", "platform", "gtk", "vantel"))


def wait_until(what, timeout=30, message="condition", step=0.05):
    """what()'s first true value, looked at every `step` seconds; an AssertionError naming
    `message` when there is none within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + message)


def read_ppm(ppm):
    """(width, height, RGB bytes) of a binary PPM of 8-bit samples (P6, maxval 255)."""
    # P6 <width> <height> <maxval> then the bytes, one whitespace after each field.
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        start = at
        while not ppm[at:at + 1].isspace():
            at += 1
        fields.append(ppm[start:at])
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), ppm[at + 1:]


class Reports:
    """Everything the pages reported, with arrival times: in arrival order, except that
    the reports of one document (numbered by the page) stay in the order it sent them."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def add(self, kind, data, origin, document=None, number=None):
        item = {"kind": kind, "data": data, "origin": origin, "at": time.monotonic(),
                "document": document, "number": number}
        with self.cond:
            # Just before the first report of the same document that it sent later.
            later = [i for i, r in enumerate(self.items) if document is not None
                     and r["document"] == document and r["number"] > number]
            at = later[0] if later else len(self.items)
            self.items.insert(at, item)
            self.cond.notify_all()

    def wait(self, kind, timeout=60, count=1, where=None):
        """Waits until `count` reports of `kind` (matching `where`) arrived; returns them.
        The default time-outs here are bounds for a machine under heavy load (the test
        command runs builds and tests side by side on few cores), not measures of speed."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [r for r in self.items if r["kind"] == kind and (where is None or where(r["data"]))]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count}x report {kind!r} within {timeout}s; got {self.items!r}"
                                         + shells_now())
                self.cond.wait(left)

    def of(self, kind):
        with self.cond:
            return [r for r in self.items if r["kind"] == kind]


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "vantel-test"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page went away mid-request (the shell ended)

    def do_GET(self):
        srv = self.server
        path = urllib.parse.urlparse(self.path).path
        srv.requests.append(path)
        srv.cookies.append((path, self.headers.get("Cookie")))
        gate = srv.gates.get(path)
        if gate is not None:
            gate.wait(60)  # held open until the test lets it answer
        if path == "/command":
            body = srv.commands.take(10).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(body)
            return
        headers = {}
        if path in srv.routes:
            status, ctype, body, *more = srv.routes[path]
            if more:
                headers = more[0]
        else:
            name = path.rsplit("/", 1)[-1] or "index.html"
            if "." not in name:
                name += ".html"  # an app living under a path: /downloads is downloads.html
            file = os.path.join(PAGES, name)
            if not os.path.isfile(file):
                self.send_error(404)
                return
            with open(file, "rb") as f:
                body = f.read()
            status, ctype = 200, "text/html; charset=utf-8" if name.endswith(".html") else "application/javascript"
            if name.endswith((".html", ".js")):
                body = body.replace(b"@FOREIGN@", srv.other_origin.encode()).replace(b"@APP@", srv.app_origin.encode())
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        # A route's own Content-Length may promise more than its body: the answer
        # (HTTP/1.0, closed after the body) is then cut off. None sends no length.
        length = headers.get("Content-Length", str(len(body)))
        if length is not None:
            self.send_header("Content-Length", length)
        self.send_header("Cache-Control", "no-store")
        for name, value in headers.items():
            if name != "Content-Length":
                self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        path = urllib.parse.urlparse(self.path).path
        self.server.requests.append(path)
        if path == "/report":
            try:
                msg = json.loads(raw.decode("utf-8"))
                self.server.reports.add(msg.get("kind"), msg.get("data"), self.headers.get("Origin"),
                                        msg.get("document"), msg.get("number"))
            except ValueError:
                pass
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()


class Commands:
    """Scripts for the page to run: pages that call startCommands() fetch them one by one."""

    def __init__(self):
        self.queue = []
        self.cond = threading.Condition()

    def put(self, script):
        with self.cond:
            self.queue.append(script)
            self.cond.notify_all()

    def take(self, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.queue, timeout)
            return self.queue.pop(0) if self.queue else ""


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class AppServer:
    """Two loopback HTTP servers: the app (the shell's server URL) and a foreign origin."""

    def __init__(self):
        self.reports = Reports()
        self.commands = Commands()
        self.app = _Server(("127.0.0.1", 0), _Handler)
        self.foreign = _Server(("127.0.0.1", 0), _Handler)
        self.app_origin = "http://127.0.0.1:%d" % self.app.server_address[1]
        self.foreign_origin = "http://127.0.0.1:%d" % self.foreign.server_address[1]
        for srv, other in ((self.app, self.foreign_origin), (self.foreign, self.app_origin)):
            srv.reports = self.reports
            srv.commands = self.commands
            srv.routes = {}
            srv.gates = {}
            srv.requests = []
            srv.cookies = []  # (path, its Cookie header or None) of each GET, in order
            srv.other_origin = other
            srv.app_origin = self.app_origin
            threading.Thread(target=srv.serve_forever, daemon=True).start()

    def run(self, script):
        """Has the page (one that called startCommands()) evaluate the script."""
        self.commands.put(script)

    def url(self, page):
        return self.app_origin + "/" + page

    def window_events(self):
        """The details of the "vantel:window" events a window page reported, in order."""
        return [r["data"] for r in self.reports.of("window")]

    def window_state(self):
        """windowState() as the page (one that called startCommands()) got it now."""
        seen = len(self.reports.of("state"))
        self.run("vantelDesktop.windowState().then((s) => report('state', s))")
        return self.reports.wait("state", count=seen + 1)[-1]["data"]

    def close(self):
        for srv in (self.app, self.foreign):
            for gate in srv.gates.values():
                gate.set()
            srv.shutdown()
            srv.server_close()


def _start_reading_fd(cmd, env, stderr=subprocess.DEVNULL):
    r, w = os.pipe()
    proc = subprocess.Popen(cmd + [str(w)], env=env, pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=stderr)
    os.close(w)
    with os.fdopen(r) as f:
        first = f.readline().strip()
    return proc, first


# The X window managers a Desktop can run, by name.
WINDOW_MANAGERS = {
    "openbox": ["openbox", "--sm-disable"],
    # Xfce's, without its compositor (Xvfb has no GL for it). It sends a maximized
    # window's new size before its new state, where openbox sends the state first.
    "xfwm4": ["xfwm4", "--compositor=off", "--sm-client-disable"],
}


class Desktop:
    """An X display (Xvfb), optionally a window manager, a private session bus and
    fresh XDG folders with a recording default handler for web and mail links."""

    def __init__(self, window_manager=False, wm_preferences=None, no_wm_schema=False, accessibility=False,
                 screen=(1600, 1000)):
        """window_manager: True (openbox) or a name in WINDOW_MANAGERS; wm_preferences:
        values for org.gnome.desktop.wm.preferences, served from a test schema of the same
        id; no_wm_schema: a session where that schema is not installed; accessibility: the
        session's accessibility bus runs and programs join it, so that a test reads menus
        as a screen reader does (a11y_menu.py); screen: the X screen's size in pixels."""
        self.procs = []
        self.screen = screen
        self.tmp = tempfile.mkdtemp(prefix="vantel-e2e-")
        display_env = self._start_display()
        home = os.path.join(self.tmp, "home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            **display_env,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        # The bus socket lives in the test's own folder, so nothing is left in /tmp even
        # when the daemon has to be killed. The bus has the session's environment, which
        # what it starts on demand inherits: such a service (xfconfd, the accessibility
        # launcher) then uses the test's folders, not the user's.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(self.tmp, "session-bus")],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if wm_preferences is not None:
            self.env["GSETTINGS_SCHEMA_DIR"] = self._wm_schema(wm_preferences)
        if no_wm_schema:
            # GTK and WebKit need their own schemas; only the window manager's is left out.
            self.env["GSETTINGS_SCHEMA_DIR"] = self._schemas_without_wm()
            empty = os.path.join(self.tmp, "no-data-dirs")
            os.makedirs(empty)
            self.env["XDG_DATA_DIRS"] = empty
        if accessibility:
            # The accessibility bus of the test's own, named to every program in
            # AT_SPI_BUS_ADDRESS: nothing asks the session bus to start the desktop's
            # launcher, which would outlive the test. The registry this bus starts finds
            # it by the same variable.
            del self.env["NO_AT_BRIDGE"]
            self.env["AT_SPI_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmp, "a11y-bus")
            a11y = subprocess.Popen(["dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                                     "--nofork", "--print-address=1", "--address=" + self.env["AT_SPI_BUS_ADDRESS"]],
                                    env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.procs.append(a11y)
            a11y.stdout.readline()  # the bus listens once it has said where
        self.url_log = os.path.join(self.tmp, "opened-urls.log")
        self._register_browser()
        if window_manager:
            wm_env = {k: v for k, v in self.env.items() if k not in ("XDG_DATA_DIRS", "GSETTINGS_SCHEMA_DIR")}
            command = WINDOW_MANAGERS["openbox" if window_manager is True else window_manager]
            wm = subprocess.Popen(command, env=wm_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(wm)
            self.wait_until(self._window_manager_running, timeout=20, message="the window manager")

    def _window_manager_running(self):
        """A window manager has taken the screen (it names itself on the root window)."""
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True,
                           text=True)
        return r.returncode == 0 and "window id" in r.stdout

    def _start_display(self):
        """Starts the display server; returns what the programs on it need in their environment."""
        # -noreset: by default the X server resets when its last client leaves, as every
        # shell of a test does; a shell that starts during that reset loses its display.
        self.xvfb_log = os.path.join(self.tmp, "xvfb.log")
        with open(self.xvfb_log, "wb") as log:
            xvfb, display = _start_reading_fd(["Xvfb", "-screen", "0", "%dx%dx24" % self.screen, "-nolisten", "tcp",
                                               "-noreset", "-displayfd"], dict(os.environ), stderr=log)
        self.xvfb = xvfb
        self.procs.append(xvfb)
        self.display = ":" + display
        return {"DISPLAY": self.display}

    def _wm_schema(self, values):
        folder = os.path.join(self.tmp, "schemas")
        os.makedirs(folder)
        keys = "".join('<key name="%s" type="s"><default>\'%s\'</default></key>' % (k, v) for k, v in values.items())
        with open(os.path.join(folder, "org.gnome.desktop.wm.preferences.gschema.xml"), "w") as f:
            f.write('<schemalist><schema id="org.gnome.desktop.wm.preferences" '
                    'path="/org/gnome/desktop/wm/preferences/">%s</schema></schemalist>' % keys)
        subprocess.run(["glib-compile-schemas", folder], check=True)
        return folder

    def _schemas_without_wm(self):
        folder = os.path.join(self.tmp, "schemas-without-wm")
        os.makedirs(folder)
        system = "/usr/share/glib-2.0/schemas"
        for name in os.listdir(system):
            if name.endswith(".xml") and "org.gnome.desktop.wm.preferences" not in name:
                shutil.copy(os.path.join(system, name), folder)
        subprocess.run(["glib-compile-schemas", folder], check=True, capture_output=True)
        return folder

    def clear_opened(self):
        for log in (self.url_log, self.url_log + ".env"):
            try:
                os.unlink(log)
            except FileNotFoundError:
                pass

    def _register_browser(self):
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        recorder = os.path.join(self.tmp, "record-url")
        with open(recorder, "w") as f:
            # The address, and beside it the WebKit variables the opened app was given.
            f.write("#!/bin/sh\nenv | grep '^WEBKIT_' | sort | tr '\\n' ' ' >> '%s.env'\necho >> '%s.env'\n"
                    "printf '%%s\\n' \"$1\" >> '%s'\n" % (self.url_log, self.url_log, self.url_log))
        os.chmod(recorder, 0o755)
        # Besides the schemes the shell hands over (web, mail, a phone and a meeting app's),
        # a few it must never hand over: with a handler registered for them, a leak shows
        # up in opened_urls().
        schemes = ["http", "https", "mailto", "tel", "meet-app", "smb", "ssh", "data", "javascript"]
        with open(os.path.join(apps, "vantel-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\nExec=%s %%u\nMimeType=%s\n"
                    % (recorder, "".join("x-scheme-handler/%s;" % s for s in schemes)))
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write("x-scheme-handler/%s=vantel-test-browser.desktop\n" % s)

    def opened_urls(self):
        try:
            with open(self.url_log) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def opened_environments(self):
        """For each address opened, the WEBKIT_* variables its handler saw ("NAME=value" lists)."""
        try:
            with open(self.url_log + ".env") as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def wait_opened(self, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            urls = self.opened_urls()
            if len(urls) >= count:
                return urls
            time.sleep(0.05)
        raise AssertionError("default handler got %r, wanted %d" % (self.opened_urls(), count))

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True).stdout

    def shell_window(self):
        """The X window of the shell's one window."""
        out = self.xdotool("search", "--sync", "--onlyvisible", "--name", "^Vantel$")
        return out.split()[0]

    def shell_window_visible(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantel$"], env=self.env,
                           capture_output=True, text=True)
        return r.returncode == 0 and r.stdout.strip() != ""

    def geometry(self, win=None):
        """(x, y, width, height) of the shell's window on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", win or self.shell_window())
        v = dict(line.split("=", 1) for line in out.split())
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])

    def wait_until(self, what, timeout=30, message="condition"):
        return wait_until(what, timeout, message)

    def key(self, combo):
        """A real key press and release, e.g. "ctrl+q", to the window with the focus."""
        self.xdotool("key", combo)

    def click(self, x, y, button=1):
        """A real pointer click at page coordinates (the web view fills the window)."""
        win = self.shell_window()
        self.xdotool("mousemove", "--sync", "--window", win, str(x), str(y))
        self.xdotool("click", str(button))

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


_SHELLS = []


class FileManager:
    """file_manager.py on the test's bus as the desktop's file manager
    (org.freedesktop.FileManager1): the files the shell asked it to show."""

    def __init__(self, test, desktop):
        self.log = os.path.join(desktop.tmp, "shown.log")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "file_manager.py"), self.log],
                                env=desktop.env, stdout=subprocess.PIPE, text=True)
        test.addCleanup(lambda: (proc.terminate(), proc.wait(), proc.stdout.close()))
        test.assertEqual(proc.stdout.readline().strip(), "ready")

    def shown(self):
        """The paths shown so far, in order."""
        try:
            with open(self.log) as f:
                return [urllib.parse.unquote(line.strip()[len("file://"):]) for line in f]
        except FileNotFoundError:
            return []


def shells_now():
    """What became of the shells of this test process: for failure messages."""
    lines = []
    for shell in _SHELLS[-3:]:
        code = shell._status()
        state = "running" if code is None else "ended with %d" % code
        lines.append("\nshell %d (%s), standard error: %r" % (shell.proc.pid, state, shell.stderr()[-1500:]))
    desktop = _SHELLS[-1].desktop if _SHELLS else None
    if getattr(desktop, "xvfb", None) is not None:
        code = desktop.xvfb.poll()
        try:
            with open(desktop.xvfb_log, errors="replace") as f:
                log = f.read()[-1000:]
        except OSError:
            log = ""
        lines.append("\nX server %s, its log: %r" % ("running" if code is None else "ended with %d" % code, log))
    return "".join(lines)


TEST_SEAT = os.environ.get("VANTEL_TEST_SEAT", os.path.join(HERE, "..", "..", "build", "tests", "e2e", "test-seat"))
# The compositors will not run as root, or should not; a headless one runs as this user
# (nobody) in the test's folder.
COMPOSITOR_UID = 65534
SCREEN = (1600, 1000)


class HeadlessWaylandDesktop(Desktop):
    """A headless Wayland session: a compositor of the subclass's choosing, run as an
    unprivileged user with a runtime folder of its own, the seat helper (tests/e2e/wayland)
    as its client, and the same session bus, folders and recording browser as Desktop. The
    shell runs on it with GDK_BACKEND=wayland and a full socket path in WAYLAND_DISPLAY.

    A subclass names the compositor (`name`), gives its command and environment
    (`_compositor_command`) and, where it has them, its own ways to read window state."""

    name = "the compositor"
    # Whether the compositor takes wlroots' virtual pointer and the virtual keyboard
    # protocol: only then can the seat helper move, click and type.
    virtual_input = False

    def __init__(self, wm_preferences=None, no_wm_schema=False, accessibility=False):
        self.seat = None
        self.compositor = None
        try:
            super().__init__(window_manager=False, wm_preferences=wm_preferences, no_wm_schema=no_wm_schema,
                             accessibility=accessibility)
        except BaseException:
            self.close()  # a compositor that did start must not outlive the failed start
            raise

    def _compositor_command(self, own, run, socket):
        """(command, extra environment) that starts the compositor with its display at
        `run`/`socket`; `own` is a folder the compositor's user owns."""
        raise NotImplementedError

    def _display_socket(self, run, socket):
        """The display's socket once the compositor made it, else None."""
        path = os.path.join(run, socket)
        return path if os.path.exists(path) else None

    def _compositor_ready(self):
        """Whether the compositor answers, once its socket exists."""
        return True

    def as_compositor_user(self, cmd):
        if os.getuid() != 0:
            return cmd
        return ["setpriv", "--reuid=%d" % COMPOSITOR_UID, "--regid=%d" % COMPOSITOR_UID, "--clear-groups"] + cmd

    def _start_display(self):
        if not os.access(TEST_SEAT, os.X_OK):
            raise AssertionError("the seat helper %s is not built" % TEST_SEAT)
        # The compositor's own folders belong to its user; the test folder only lets it pass.
        os.chmod(self.tmp, 0o711)
        own = self.compositor_home = os.path.join(self.tmp, "compositor")
        run = os.path.join(own, "run")
        for folder in (own, run, os.path.join(own, "home")):
            os.makedirs(folder, mode=0o700, exist_ok=True)
            if os.getuid() == 0:
                os.chown(folder, COMPOSITOR_UID, COMPOSITOR_UID)
        socket = "wayland-vantel-test"
        cmd, extra = self._compositor_command(own, run, socket)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(own, "home"),
               "XDG_RUNTIME_DIR": run, "LANG": "C.UTF-8", **extra}
        self.compositor_log = os.path.join(self.tmp, "compositor.log")
        with open(self.compositor_log, "w") as log:
            # A session of its own: the compositor's helpers (a bus daemon, say) go with it.
            self.compositor = subprocess.Popen(self.as_compositor_user(cmd), env=env, stdout=log, stderr=log,
                                               stdin=subprocess.DEVNULL, start_new_session=True)

        def up():
            if self.compositor.poll() is not None:
                raise AssertionError("%s ended at start (%s):\n%s" % (self.name, self.compositor.returncode,
                                                                     self.compositor_log_text()))
            found = self._display_socket(run, socket)
            return found if found and self._compositor_ready() else None

        display = self.wait_until(up, timeout=30, message="%s's socket" % self.name)
        self.wayland_display = display
        # A full path in WAYLAND_DISPLAY needs no shared runtime folder with the compositor.
        client_env = {"PATH": env["PATH"], "WAYLAND_DISPLAY": display}
        self.seat = subprocess.Popen([TEST_SEAT, str(SCREEN[0]), str(SCREEN[1])], env=client_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(self.seat)
        self.seat_lock = threading.Lock()
        return {"WAYLAND_DISPLAY": display, "GDK_BACKEND": "wayland"}

    def _wm_schema(self, values):
        # GTK's Wayland backend reads these keys of the schema itself (on X11 they come by
        # XSettings) and aborts on a schema that lacks one: the test schema has them all,
        # with the desktop's defaults where the test gives no value.
        complete = {"button-layout": "appmenu:close", "action-double-click-titlebar": "toggle-maximize",
                    "action-middle-click-titlebar": "none", "action-right-click-titlebar": "menu"}
        complete.update(values)
        return super()._wm_schema(complete)

    def compositor_log_text(self, tail=4000):
        try:
            with open(self.compositor_log, errors="replace") as f:
                return f.read()[-tail:] if tail else f.read()
        except OSError:
            return ""

    def seat_do(self, command):
        """One command for the seat helper (move-to X Y, move DX DY, press, release, key,
        token); returns its answer once the compositor has seen it."""
        if not self.virtual_input and command != "token":
            raise AssertionError("%s takes no virtual input devices: the seat helper can only ask for tokens"
                                 % self.name)
        with self.seat_lock:
            self.seat.stdin.write(command + "\n")
            self.seat.stdin.flush()
            answer = self.seat.stdout.readline().strip()
        if not answer:
            raise AssertionError("the seat helper ended on %r (under %s)" % (command, self.name))
        return answer

    def activation_token(self):
        """A fresh token from the compositor, as a launcher gets one for the program it starts."""
        return self.seat_do("token")

    def pointer_to(self, x, y):
        """The pointer to page point (x, y) of the shell's window (the web view fills it)."""
        wx, wy, _, _ = self.geometry()
        self.seat_do("move-to %d %d" % (wx + x, wy + y))

    def click(self, x, y, button=1):
        if button != 1:
            raise AssertionError("the seat helper has the left button only")
        self.pointer_to(x, y)
        self.seat_do("press")
        self.seat_do("release")

    # Linux input event codes of the keys the tests type.
    KEYS = {"q": 16, "w": 17, "a": 30, "x": 45, "comma": 51}

    def key(self, combo):
        *mods, name = combo.split("+")
        if mods not in ([], ["ctrl"]) or name not in self.KEYS:
            raise AssertionError("the seat helper cannot type %r" % combo)
        self.seat_do("key %s %d" % (mods[0] if mods else "-", self.KEYS[name]))

    def xdotool(self, *args):
        raise AssertionError("no X display in a Wayland desktop")

    def close(self):
        # The compositor first, while the seat helper (its client) still runs: the helper
        # then sees the display go and ends by itself.
        if self.compositor is not None:
            group = self.compositor.pid  # its process group, held while the leader is unreaped
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(group, sig)
                except ProcessLookupError:
                    break
                try:
                    self.compositor.wait(5)
                    break
                except subprocess.TimeoutExpired:
                    continue
            if self.compositor.poll() is None:
                self.compositor.wait()
            # Helpers the leader left behind (a bus daemon) are still in the group: a group
            # id is not given out again while any of them lives.
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().close()
        if self.seat is not None:
            for pipe in (self.seat.stdin, self.seat.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass


SWAY_CONFIG = """\
output HEADLESS-1 resolution %dx%d position 0 0
xwayland disable
default_border none
default_floating_border none
# Windows float where they ask to be, so that a client's interactive move moves them.
for_window [app_id=".*"] floating enable
# A request with a valid activation token brings the window to the front.
focus_on_window_activation focus
""" % SCREEN


class SwayDesktop(HeadlessWaylandDesktop):
    """sway 1.7: wlroots' headless backend, the pixman renderer, no Xwayland, every window
    floating; window state comes from its tree (swaymsg -t get_tree). It grants moves,
    fullscreen and activation, and ignores maximize and minimize."""

    name = "sway"
    virtual_input = True

    def _compositor_command(self, own, run, socket):
        if shutil.which("sway") is None or shutil.which("swaymsg") is None:
            raise AssertionError("sway is not installed (scripts/setup installs it)")
        config = os.path.join(own, "config")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG)
        os.chmod(config, 0o644)
        self.swaysock = None
        return ["sway", "-c", config], {"WLR_BACKENDS": "headless", "WLR_HEADLESS_OUTPUTS": "1",
                                        "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}

    def _display_socket(self, run, socket):
        # sway names its sockets itself: the first free wayland-N, and its IPC socket.
        names = os.listdir(run)
        ipc = [n for n in names if n.startswith("sway-ipc.")]
        display = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
        if not (ipc and display):
            return None
        self.swaysock = os.path.join(run, ipc[0])
        return os.path.join(run, display[0])

    def _compositor_ready(self):
        return self._swaymsg("-t", "get_version", check=False).returncode == 0

    def _swaymsg(self, *args, check=True):
        if self.swaysock is None:
            return subprocess.CompletedProcess(args, 1, "", "")
        return subprocess.run(["swaymsg", "-s", self.swaysock, *args], capture_output=True, text=True, check=check,
                              timeout=20)

    def swaymsg(self, *args):
        """Runs a sway command (or `-t TYPE`) and returns the parsed JSON answer."""
        return json.loads(self._swaymsg(*args).stdout)

    def views(self):
        """Every application window the compositor knows, as its tree describes them."""
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid") is not None:
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.swaymsg("-t", "get_tree"))
        return found

    def view(self, name="Vantel"):
        for node in self.views():
            if node.get("name") == name:
                return node
        return None

    def focused_name(self):
        """The title of the window that has the compositor's focus, or None."""
        for node in self.views():
            if node.get("focused"):
                return node.get("name")
        return None

    def shell_window(self):
        """The compositor's id of the shell's window, once it is mapped."""
        return self.wait_until(lambda: (self.view() or {}).get("id"), message="the shell's window")

    def shell_window_visible(self):
        node = self.view()
        return node is not None and bool(node.get("visible"))

    def geometry(self, win=None):
        """(x, y, width, height) of the shell's window in the output layout."""
        node = self.view()
        if node is None:
            raise AssertionError("the shell has no window on the compositor")
        r = node["rect"]
        return r["x"], r["y"], r["width"], r["height"]


# The Wayland desktop of the spine's and the window's cases.
WaylandDesktop = SwayDesktop


class _SessionBusCompositor(HeadlessWaylandDesktop):
    """A compositor that wants a session bus of its own (GNOME's and KDE's do): started
    under dbus-run-session, whose bus address it writes down for the test's calls."""

    def _bus_wrapped(self, own, cmd):
        self.compositor_bus_file = os.path.join(own, "run", "bus-address")
        script = 'printf "%s" "$DBUS_SESSION_BUS_ADDRESS" > "$0"; exec "$@"'
        return ["dbus-run-session", "--", "sh", "-c", script, self.compositor_bus_file] + cmd

    def compositor_bus(self):
        with open(self.compositor_bus_file) as f:
            return f.read().strip()

    def compositor_call(self, dest, path, method, *args):
        """A D-Bus method call on the compositor's own bus, as its user; the reply as
        gdbus prints it."""
        cmd = self.as_compositor_user(["gdbus", "call", "--address", self.compositor_bus(), "--dest", dest,
                                       "--object-path", path, "--method", method, *args])
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise AssertionError("%s on %s's bus failed: %s" % (method, self.name, r.stderr.strip()))
        return r.stdout.strip()


class MutterDesktop(_SessionBusCompositor):
    """mutter 43, GNOME's compositor, headless with one virtual monitor, Wayland only. It
    grants maximize and minimize. It has no input devices here (its seat offers neither
    pointer nor keyboard) and no virtual-device protocols, so the seat helper gives tokens
    only; nothing outside its shell reads its windows, so tests read what the shell was
    told (WAYLAND_DEBUG=client): a minimized window leaves its output."""

    name = "mutter"

    def _compositor_command(self, own, run, socket):
        if shutil.which("mutter") is None:
            raise AssertionError("mutter is not installed (scripts/setup installs it)")
        cmd = ["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "%dx%d" % SCREEN,
               "--wayland-display", socket]
        return self._bus_wrapped(own, cmd), {}


KWIN_WINDOWS_SCRIPT = """\
var out = [];
var clients = workspace.clientList();
for (var i = 0; i < clients.length; ++i) {
  var c = clients[i];
  out.push({caption: String(c.caption), resourceClass: String(c.resourceClass), minimized: c.minimized,
            active: c.active, fullScreen: c.fullScreen, geometry: [c.x, c.y, c.width, c.height]});
}
report(out);
"""


class KWinDesktop(_SessionBusCompositor):
    """KWin 5.27, KDE's compositor, with its virtual backend (one 1600x1000 output). It
    grants maximize and minimize, and gives the window the keyboard focus. Window state
    comes from KWin itself: a KWin script, loaded over its D-Bus scripting interface,
    prints each window's state into its log (`windows()`).

    Debian gives kwin_wayland a file capability (cap_sys_resource); in a container whose
    bounding set lacks it every exec of that file fails. A copy carries no capability, so
    the copy in the test's folder runs; it keeps the name kwin_wayland, which its Qt
    platform plugin checks."""

    name = "KWin"

    def _compositor_command(self, own, run, socket):
        system = shutil.which("kwin_wayland")
        if system is None:
            raise AssertionError("kwin_wayland is not installed (scripts/setup installs kwin-wayland)")
        folder = os.path.join(own, "bin")
        os.makedirs(folder, exist_ok=True)
        binary = os.path.join(folder, "kwin_wayland")
        shutil.copy(system, binary)
        os.chmod(folder, 0o755)
        os.chmod(binary, 0o755)
        self._scripts = 0
        cmd = [binary, "--virtual", "--width", str(SCREEN[0]), "--height", str(SCREEN[1]), "--socket", socket]
        return self._bus_wrapped(own, cmd), {"QT_QPA_PLATFORM": "wayland-org.kde.kwin.qpa",
                                             "QT_LOGGING_RULES": "kwin_scripting=true"}

    def run_script(self, source):
        """Runs a KWin script (JavaScript on KWin's scripting API, `workspace` and its
        clients) to its end and returns the value it gave report(value), or None. (KWin
        prints it into its log, which is where it is read.)"""
        self._scripts += 1
        marker = "vantel-test-script-%d" % self._scripts
        script = os.path.join(self.compositor_home, marker + ".js")
        with open(script, "w") as f:
            f.write('function report(value) { print("%s " + JSON.stringify(value)); }\n%s\nreport(null);\n'
                    % (marker, source))
        os.chmod(script, 0o644)
        self.compositor_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", script, marker)
        try:
            self.compositor_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.start")

            def printed():
                for line in self.compositor_log_text(tail=None).splitlines():
                    if marker + " " in line:
                        return [json.loads(line.split(marker + " ", 1)[1])]
                return None

            return self.wait_until(printed, timeout=20, message="KWin's script's answer")[0]
        finally:
            self.compositor_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", marker)

    def windows(self):
        """Every window KWin manages: caption, resourceClass (the app id), minimized,
        active, fullScreen and geometry."""
        return self.run_script(KWIN_WINDOWS_SCRIPT)

    def window(self, app_id="io.vantel.Desktop"):
        """The shell's window as KWin sees it, or None."""
        for w in self.windows():
            if w["resourceClass"] == app_id:
                return w
        return None


class Shell:
    """One run of the real program."""

    def __init__(self, desktop, server_url, extra_env=None, binary=None):
        env = dict(desktop.env)
        env["VANTEL_SERVER_URL"] = server_url
        env.update(extra_env or {})
        self.started = time.monotonic()
        # Standard error goes to a file: a pipe nobody reads could fill up and stall the program.
        self.err_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary or VANTEL], env=env, stdout=subprocess.DEVNULL, stderr=self.err_file,
                                     start_new_session=True)
        self.bus_address = env.get("DBUS_SESSION_BUS_ADDRESS")
        self.desktop = desktop
        _SHELLS.append(self)

    # The shell's exit is looked at without reaping it: while it is a zombie its pid,
    # which is also its process group's id, cannot go to another process, so ending
    # the group later can never hit another test's programs.
    def _status(self):
        if self.proc.returncode is not None:
            return self.proc.returncode
        info = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is None:
            return None
        return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status

    def alive(self):
        return self._status() is None

    def wait(self, timeout=15):
        """Waits for the shell to end; then ends what is left of its process group and
        reaps it (a zombie would still answer `kill -0`, as the swap script asks)."""
        self._wait_unreaped(timeout)
        self._end()
        return self.proc.returncode

    def _wait_unreaped(self, timeout):
        deadline = time.monotonic() + timeout
        while self._status() is None:
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
            time.sleep(0.02)

    def stderr(self):
        if self.err_file.closed:
            return ""
        self.err_file.seek(0)
        return self.err_file.read().decode("utf-8", "replace")

    def close(self):
        self._end()
        self.err_file.close()

    def _end(self):
        if self.proc.returncode is None:
            # The web processes are our children's children: end the whole session we
            # started, while the shell (running or a zombie) still holds the group's id.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self._wait_unreaped(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            self._wait_name_released()

    def _wait_name_released(self, timeout=10):
        """The bus frees the application id a moment after the shell is gone; a shell
        started before that would take itself for a second launch and hand over to
        nobody."""
        if not self.bus_address:
            return
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", APP_ID],
                               env=env, capture_output=True, text=True)
            if r.returncode != 0 or "false" in r.stdout:
                return  # released, or the bus itself is gone
            time.sleep(0.05)

def wayland_toplevel_on_output(log):
    """From a client's libwayland log (WAYLAND_DEBUG=client): whether the surface of its
    last xdg toplevel is on an output now, by the compositor's enter and leave events; None
    when the log shows no toplevel. A compositor takes a minimized window off its outputs
    (mutter does, once its minimize animation is over)."""
    xdg_surface_of = {}  # xdg_surface id -> wl_surface id
    surface = None
    on = set()
    for line in log.splitlines():
        m = re.search(r"-> xdg_wm_base@\d+\.get_xdg_surface\(new id xdg_surface@(\d+), wl_surface@(\d+)\)", line)
        if m:
            xdg_surface_of[m.group(1)] = m.group(2)
            continue
        m = re.search(r"-> xdg_surface@(\d+)\.get_toplevel\(", line)
        if m and m.group(1) in xdg_surface_of:
            surface = xdg_surface_of[m.group(1)]
            on = set()
            continue
        m = re.search(r"\] wl_surface@(\d+)\.(enter|leave)\(wl_output@(\d+)\)", line)
        if m and m.group(1) == surface:
            (on.add if m.group(2) == "enter" else on.discard)(m.group(3))
    return None if surface is None else bool(on)
