"""A shell whose server sits behind a TCP gate (gate.py), for the cases where the app's
page is not there: the server down at start or later, the web process killed or looping,
an engine dialog open at quit. Used by test_recover.py and test_busy_pages.py (X11) and test_wayland_recover.py."""
import os
import re
import subprocess
import sys
import threading
import time

import sni_watcher
from gate import Gate
from harness import AppServer, Desktop, Shell

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay", "peers"))
from peers import children_of, proc_cmdline  # noqa: E402

# Screenshots of the shell's own page go here when it is set (they are not compared).
SHOTS = os.environ.get("VANTEL_RECOVER_SHOTS")

PAGE_SIZE = (1280, 820)
# Where the shell's own page draws what (src/main/own_page.html), in page points.
STRIP_POINT = (300, 8)         # the strip's background, away from its title
STRIP_COLOUR = (0xE6, 0xE6, 0xE6)
BUTTON_POINT = (640 - 80, 410 - 12)  # inside "Erneut versuchen", left of its text
BUTTON_COLOUR = (0x34, 0x65, 0xA4)
TRY_AGAIN = (640, 410)          # the button's middle is the page's
CLOSE = (PAGE_SIZE[0] - 18, 18)  # the only window button of the default layout ("appmenu:close")

FAILURE = re.compile(r"vantel: cannot load (\S+): .*; trying again in ([0-9.]+) s")


def web_processes(pid):
    """The WebKitWebProcess descendants of the process, in the order of their ids."""
    found, parents = [], [pid]
    while parents:
        for kid in children_of(parents.pop()):
            parents.append(kid)
            if os.path.basename(proc_cmdline(kid).split(" ", 1)[0]) == "WebKitWebProcess":
                found.append(kid)
    return sorted(found)


class Lines:
    """The shell's standard error, line by line, each with the time it was first seen."""

    def __init__(self, shell):
        self.shell = shell
        self.seen = []
        self.cond = threading.Condition()
        self.stop = False
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        while not self.stop:
            try:
                lines = self.shell.stderr().splitlines()
            except (ValueError, OSError):
                return  # the file is closed: the shell was
            with self.cond:
                for line in lines[len(self.seen):]:
                    self.seen.append((time.monotonic(), line))
                self.cond.notify_all()
            time.sleep(0.02)

    def matching(self, pattern):
        with self.cond:
            return [(t, line) for t, line in self.seen if re.search(pattern, line)]

    def wait(self, pattern, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [(t, line) for t, line in self.seen if re.search(pattern, line)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %dx %r on standard error within %ds:\n%s"
                                         % (count, pattern, timeout, "\n".join(l for _, l in self.seen)))
                self.cond.wait(min(left, 0.1))

    def own_pages(self):
        """(time seen, headline) of each showing of the shell's page, as it logs them."""
        return [(t, line.split("the shell's page: ", 1)[1]) for t, line in self.matching("vantel: the shell's page: ")]

    def failures(self):
        """(time seen, the wait it announced in seconds) of each failed load."""
        return [(t, float(FAILURE.search(line).group(2))) for t, line in self.matching(FAILURE.pattern)]


class RecoverSession:
    """The desktop (openbox on X11, or a Wayland desktop), the app server behind a gate,
    and one shell on the gate's address of pages/recover.html."""

    def __init__(self, test, desktop=None, gate_open=True, hidden=False, page="recover.html", tray=False, env=None,
                 tls=False, answer=None, routes=None, held=()):
        """env: more of the shell's environment; tls: the gate speaks TLS with a self-signed
        certificate; answer: the gate's mode (Gate.answer's arguments, or a function of the
        app server that gives them) from the start; routes: the app server's routes (its
        `routes`), set before the shell starts; held: paths whose requests get no answer
        until the server closes."""
        self.desktop = desktop or Desktop(window_manager=True)
        # A panel that shows the tray item, started before the shell.
        self.watcher = sni_watcher.Watcher(self.desktop.bus_address) if tray else None
        self.server = AppServer()
        self.server.app.routes.update(routes or {})
        self.gate = Gate(self.server.app.server_address[1], tls=tls)
        if answer:
            self.gate.answer(*(answer(self.server) if callable(answer) else answer))
        for path in held:  # requests for these paths get no answer until the server closes
            self.server.app.gates[path] = threading.Event()
        self.shell = None
        self.syncs = 0
        self._win = None
        test.addCleanup(self.close)
        if gate_open:
            self.gate.open()
        self.url = self.gate.url(page)
        self.shell = Shell(self.desktop, self.url, {**({"VANTEL_HIDDEN": "1"} if hidden else {}), **(env or {})})
        self.started = self.shell.started
        self.lines = Lines(self.shell)

    def close(self):
        if self.shell is not None:
            self.lines.stop = True
            self.shell.close()
        if self.watcher is not None:
            self.watcher.close()
        self.gate.shut()
        self.server.close()
        self.desktop.close()

    def ready(self, count=1, timeout=60):
        """The app's page loaded `count` times in all; returns the last report."""
        return self.server.reports.wait("ready", count=count, timeout=timeout)[-1]

    def answer(self, kind, script, timeout=30):
        """Runs `script % n` on the page there now until the page reports `kind` with [n, …]:
        a script may go to a page that went away (reloaded, crashed), which still held a
        request for the next one, so each try has a number of its own. The report's data,
        or None when no page answered in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.syncs += 1
            n = self.syncs
            self.server.run(script % n)
            try:
                return self.server.reports.wait(kind, timeout=2, where=lambda d, n=n: d[0] == n)[0]["data"]
            except AssertionError:
                pass
        return None

    def sync(self, timeout=30):
        """Waits until the page there now runs the test's scripts."""
        if self.answer("sync", "report('sync', [%d])", timeout) is None:
            raise AssertionError("the page runs no scripts")

    def bridge_answers(self, timeout=30):
        """The page there now asks the bridge for the window's state and gets it."""
        got = self.answer("answer", "vantelDesktop.windowState().then((s) => report('answer', [%d, s]))", timeout)
        return got is not None and set(got[1]) == {"focused", "fullscreen", "maximized"}

    def tray_item(self):
        name, path = self.watcher.registered()
        return sni_watcher.Item(self.desktop.bus_address, name, path)

    def web_process(self, other_than=None, timeout=30):
        """The page's web process (one that is not `other_than`, when given)."""
        def find():
            found = [p for p in web_processes(self.shell.proc.pid) if p != other_than]
            return found[-1] if found else None
        return self.desktop.wait_until(find, timeout=timeout, message="the page's web process")

    def screenshot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        if hasattr(self.desktop, "wayland_display"):
            subprocess.run(["grim", path], env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                                "WAYLAND_DISPLAY": self.desktop.wayland_display},
                           check=True, timeout=20)
        else:
            subprocess.run(["import", "-window", "root", path], env=self.desktop.env, check=True, timeout=20)

    def window(self):
        """The shell's window (on X11 its id, looked up once: a lookup by name may find
        another of the shell's windows, a tooltip's or an icon's)."""
        if hasattr(self.desktop, "wayland_display"):
            return None
        if self._win is None:
            self._win = self.desktop.shell_window()
        return self._win

    # Where a page point is on the screen, and what colour it has there.
    def page_origin(self):
        x, y, w, h = self.desktop.geometry(self.window())
        if hasattr(self.desktop, "wayland_display"):
            return x, y
        border = (w - PAGE_SIZE[0]) // 2 if w >= PAGE_SIZE[0] else 0
        return x + border, y + border

    def pixel(self, point):
        ox, oy = self.page_origin()
        x, y = ox + point[0], oy + point[1]
        if hasattr(self.desktop, "wayland_display"):
            shot = subprocess.run(["grim", "-t", "ppm", "-g", "%d,%d 1x1" % (x, y), "-"],
                                  env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                       "WAYLAND_DISPLAY": self.desktop.wayland_display},
                                  capture_output=True, check=True, timeout=20).stdout
            return tuple(shot[-3:])
        shot = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "rgb:-"],
                              env=self.desktop.env, capture_output=True, check=True, timeout=20).stdout
        return tuple(shot[:3])

    def own_page_shown(self):
        """The shell's own page is drawn: its strip and its button have their colours."""
        return self.pixel(STRIP_POINT) == STRIP_COLOUR and self.pixel(BUTTON_POINT) == BUTTON_COLOUR

    def wait_own_page(self, timeout=30):
        self.desktop.wait_until(self.own_page_shown, timeout=timeout, message="the shell's own page")

    def click(self, point):
        if hasattr(self.desktop, "wayland_display"):
            self.desktop.click(*point)
            return
        win = self.window()
        x, y, w, _ = self.desktop.geometry(win)
        border = (w - PAGE_SIZE[0]) // 2 if w >= PAGE_SIZE[0] else 0
        # Not --sync: xdotool then waits for a motion that never comes when the pointer is
        # there already (the middle of the page starts at the middle of the screen).
        self.desktop.xdotool("mousemove", "--window", win, str(point[0] + border), str(point[1] + border))
        time.sleep(0.2)
        self.desktop.xdotool("click", "1")


def print_dialog(s):
    """The window id(s) of the engine's print dialog of session s, or a false value."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Print$"], env=s.desktop.env,
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip()
