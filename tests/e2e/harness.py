"""End-to-end harness: the real `vantel` under Xvfb with a private session bus.

A Desktop gives each test an X display, a D-Bus session bus, fresh XDG folders and a
recording default browser; an AppServer serves the test pages on loopback and collects
what the pages report. Pages report with `report(kind, data)` from pages/common.js.
"""
import http.server
import json
import os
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


class Reports:
    """Everything the pages reported, in arrival order, with arrival times."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def add(self, kind, data, origin):
        with self.cond:
            self.items.append({"kind": kind, "data": data, "origin": origin, "at": time.monotonic()})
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
                                         + _shells_now())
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
                self.server.reports.add(msg.get("kind"), msg.get("data"), self.headers.get("Origin"))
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
            srv.other_origin = other
            srv.app_origin = self.app_origin
            threading.Thread(target=srv.serve_forever, daemon=True).start()

    def run(self, script):
        """Has the page (one that called startCommands()) evaluate the script."""
        self.commands.put(script)

    def url(self, page):
        return self.app_origin + "/" + page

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


class Desktop:
    """An X display (Xvfb), optionally a window manager, a private session bus and
    fresh XDG folders with a recording default handler for web and mail links."""

    def __init__(self, window_manager=False, wm_preferences=None, no_wm_schema=False):
        """wm_preferences: values for org.gnome.desktop.wm.preferences, served from a test
        schema of the same id; no_wm_schema: a session where that schema is not installed."""
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="vantel-e2e-")
        env = dict(os.environ)
        # -noreset: by default the X server resets when its last client leaves, as every
        # shell of a test does; a shell that starts during that reset loses its display.
        self.xvfb_log = os.path.join(self.tmp, "xvfb.log")
        with open(self.xvfb_log, "wb") as log:
            xvfb, display = _start_reading_fd(["Xvfb", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                               "-noreset", "-displayfd"], env, stderr=log)
        self.xvfb = xvfb
        self.procs.append(xvfb)
        self.display = ":" + display
        # The bus socket lives in the test's own folder, so nothing is left in /tmp
        # even when the daemon has to be killed.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(self.tmp, "session-bus")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        home = os.path.join(self.tmp, "home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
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
        if wm_preferences is not None:
            self.env["GSETTINGS_SCHEMA_DIR"] = self._wm_schema(wm_preferences)
        if no_wm_schema:
            # GTK and WebKit need their own schemas; only the window manager's is left out.
            self.env["GSETTINGS_SCHEMA_DIR"] = self._schemas_without_wm()
            empty = os.path.join(self.tmp, "no-data-dirs")
            os.makedirs(empty)
            self.env["XDG_DATA_DIRS"] = empty
        self.url_log = os.path.join(self.tmp, "opened-urls.log")
        self._register_browser()
        if window_manager:
            wm_env = {k: v for k, v in self.env.items() if k not in ("XDG_DATA_DIRS", "GSETTINGS_SCHEMA_DIR")}
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=wm_env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            self.procs.append(wm)
            time.sleep(0.5)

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
        try:
            os.unlink(self.url_log)
        except FileNotFoundError:
            pass

    def _register_browser(self):
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        recorder = os.path.join(self.tmp, "record-url")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.url_log)
        os.chmod(recorder, 0o755)
        # Besides the schemes the shell hands over, a few it must never hand over: with a
        # handler registered for them, a leak shows up in opened_urls().
        schemes = ["http", "https", "mailto", "smb", "ssh", "data", "javascript"]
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
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = what()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + message)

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


def _shells_now():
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