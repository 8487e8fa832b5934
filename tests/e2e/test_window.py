"""The window frame and controls end to end, under a real window manager (openbox)."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sni_watcher  # noqa: E402
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402

OTHER_WINDOW = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="Other")
w.set_default_size(300, 200)
w.move(10, 10)
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
"""


class WindowSession:
    """A desktop with openbox, the app server and one running shell on window.html."""

    def __init__(self, test, window_manager=True, **desktop_options):
        self.desktop = Desktop(window_manager=window_manager, **desktop_options)
        self.server = AppServer()
        self.shell = Shell(self.desktop, self.server.url("window.html"))
        test.addCleanup(self.close)
        self.points = self.server.reports.wait("ready")[0]["data"]
        self.win = self.desktop.shell_window()
        time.sleep(0.3)  # let the window manager place the window

    def close(self):
        self.shell.close()
        self.server.close()
        self.desktop.close()

    def at(self, point):
        """Window coordinates of a page point (the web view fills the window inside its edges)."""
        x, y, w, h = self.desktop.geometry(self.win)
        border = (w - 1280) // 2 if w >= 1280 else 0
        return point[0] + border, point[1] + border

    def press(self, point):
        x, y = self.at(point)
        self.desktop.xdotool("mousemove", "--sync", "--window", self.win, str(x), str(y))
        self.desktop.xdotool("mousedown", "1")

    def window_events(self):
        return self.server.window_events()

    def state(self):
        return self.server.window_state()


class DragTest(unittest.TestCase):
    def test_drag_moves_by_the_mouse_delta_and_a_late_drag_does_nothing(self):
        s = WindowSession(self)
        x0, y0, _, _ = s.desktop.geometry(s.win)
        s.press(s.points["strip"])
        for _ in range(10):
            s.desktop.xdotool("mousemove_relative", "--sync", "12", "7")
            time.sleep(0.03)
        s.desktop.xdotool("mouseup", "1")
        moved = s.desktop.wait_until(lambda: s.desktop.geometry(s.win)[:2] != (x0, y0) and s.desktop.geometry(s.win),
                                     message="the window to move")
        time.sleep(0.3)
        self.assertEqual(s.desktop.geometry(s.win)[:2], (x0 + 120, y0 + 70), moved)

        # A press on a control inside the strip does not move the window.
        x1, y1, _, _ = s.desktop.geometry(s.win)
        s.press(s.points["button"])
        s.desktop.xdotool("mousemove_relative", "--sync", "40", "40")
        s.desktop.xdotool("mouseup", "1")
        time.sleep(0.5)
        self.assertEqual(s.desktop.geometry(s.win)[:2], (x1, y1))

        # The drag message comes after the release: the window must not follow the pointer.
        s.press(s.points["late"])
        s.desktop.xdotool("mouseup", "1")
        s.server.reports.wait("late_sent")
        time.sleep(0.3)
        for _ in range(5):
            s.desktop.xdotool("mousemove_relative", "--sync", "20", "15")
            time.sleep(0.05)
        time.sleep(0.3)
        self.assertEqual(s.desktop.geometry(s.win)[:2], (x1, y1))


class DoubleClickTest(unittest.TestCase):
    def double_click(self, s):
        x, y = s.at(s.points["strip"])
        s.desktop.xdotool("mousemove", "--sync", "--window", s.win, str(x), str(y))
        s.desktop.xdotool("click", "--repeat", "2", "--delay", "60", "1")

    def test_each_setting(self):
        cases = [
            ({"wm_preferences": {"action-double-click-titlebar": "minimize"}}, "minimized"),
            ({"wm_preferences": {"action-double-click-titlebar": "toggle-maximize"}}, "maximized"),
            ({"wm_preferences": {"action-double-click-titlebar": "toggle-maximize-horizontally"}}, "maximized"),
            ({"wm_preferences": {"action-double-click-titlebar": "none"}}, "unchanged"),
            ({"wm_preferences": {"action-double-click-titlebar": "menu"}}, "unchanged"),
            ({"wm_preferences": {"action-double-click-titlebar": "lower"}}, "unchanged"),
            # Without the desktop's schema, GTK's own setting decides (its default toggles).
            ({"no_wm_schema": True}, "maximized"),
        ]
        for options, outcome in cases:
            with self.subTest(options=options):
                s = WindowSession(self, **options)
                before = s.desktop.geometry(s.win)
                self.double_click(s)
                if outcome == "minimized":
                    s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="minimize")
                elif outcome == "maximized":
                    s.server.reports.wait("window", where=lambda d: d["maximized"])
                    self.assertTrue(s.state()["maximized"])
                else:
                    time.sleep(1.0)
                    self.assertTrue(s.desktop.shell_window_visible())
                    self.assertFalse(s.state()["maximized"])
                    self.assertEqual(s.desktop.geometry(s.win), before)
                s.close()


class ControlsTest(unittest.TestCase):
    def test_toggle_maximize_twice_returns_to_the_first_frame(self):
        s = WindowSession(self)
        first = s.desktop.geometry(s.win)
        s.server.run("vantelDesktop.windowAction('toggle_maximize')")
        s.server.reports.wait("window", where=lambda d: d["maximized"])
        self.assertNotEqual(s.desktop.geometry(s.win), first)
        s.server.run("vantelDesktop.windowAction('toggle_maximize')")
        s.desktop.wait_until(lambda: not s.state()["maximized"], message="unmaximize")
        s.desktop.wait_until(lambda: s.desktop.geometry(s.win) == first, message="the first frame")

    def test_the_page_hears_each_maximize_as_it_happens(self):
        # xfwm4 sends the new size before the new state, openbox the other way round: the
        # event the page gets must carry the state the window has now, either way.
        for wm in ("xfwm4", "openbox"):
            with self.subTest(wm):
                s = WindowSession(self, window_manager=wm)
                first = s.desktop.geometry(s.win)
                s.desktop.wait_until(lambda: s.state()["focused"], message="the focus")
                time.sleep(0.5)  # the focus's own event has come
                seen = len(s.window_events())
                s.server.run("vantelDesktop.windowAction('toggle_maximize')")
                s.server.reports.wait("window", where=lambda d: d["maximized"], timeout=15)
                self.assertNotEqual(s.desktop.geometry(s.win), first)
                self.assertTrue(s.state()["maximized"])
                s.server.run("vantelDesktop.windowAction('toggle_maximize')")
                s.desktop.wait_until(lambda: s.desktop.geometry(s.win) == first, message="the first frame")
                s.desktop.wait_until(lambda: not s.window_events()[-1]["maximized"], timeout=15,
                                     message="the unmaximize event")
                time.sleep(0.5)
                self.assertEqual([e["maximized"] for e in s.window_events()[seen:]], [True, False])
                self.assertFalse(s.state()["maximized"])
                s.close()

    def test_minimized_window_comes_back_on_a_second_launch(self):
        s = WindowSession(self)
        s.server.run("vantelDesktop.windowAction('minimize')")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="minimize")
        subprocess.run([VANTEL], env={**s.desktop.env, "VANTEL_SERVER_URL": s.server.url("window.html")},
                       timeout=20, check=True)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="restore")

    def test_a_launch_beside_a_stopped_shell_leaves_it_the_one_instance(self):
        s = WindowSession(self)
        env = {**s.desktop.env, "VANTEL_SERVER_URL": s.server.url("window.html")}
        first = s.shell.proc.pid
        os.kill(first, signal.SIGSTOP)
        self.addCleanup(os.kill, first, signal.SIGCONT)  # runs before the session's close

        started = time.monotonic()
        second = subprocess.Popen([VANTEL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  start_new_session=True)
        try:
            err = second.communicate(timeout=40)[1]
        except subprocess.TimeoutExpired:
            os.killpg(second.pid, signal.SIGKILL)
            second.communicate()
            self.fail("the second launch still runs after 40 s; pages loaded: %d" % len(s.server.reports.of("ready")))
        took = time.monotonic() - started
        # It ended on its own, well before the bus's 25 s, said why, and loaded no page.
        self.assertEqual(second.returncode, 1, err)
        self.assertLess(took, 12)
        self.assertIn("the running instance (pid %d) did not answer" % first, err)
        self.assertEqual(len(s.server.reports.of("ready")), 1)

        # Woken, the first still answers the page, and a third launch hands over to it.
        os.kill(first, signal.SIGCONT)
        self.assertFalse(s.server.window_state()["maximized"])
        s.server.run("vantelDesktop.windowAction('minimize')")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="minimize")
        third = subprocess.run([VANTEL], env=env, capture_output=True, text=True, timeout=20)
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertNotIn("did not answer", third.stderr)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the third launch to restore the window")
        self.assertEqual(len(s.server.reports.of("ready")), 1)

    def test_a_minimized_window_ticks_until_it_is_restored(self):
        # No tray here: the close button minimizes too, and the page must still hear ticks.
        for how in ("minimize", "close_window"):
            with self.subTest(how):
                s = WindowSession(self)
                s.server.run("vantelDesktop.windowAction('%s')" % how)
                s.desktop.wait_until(lambda: wm_state(s.desktop, s.win) == "Iconic", message="minimized")
                asked = time.monotonic()
                first = s.server.reports.wait("tick", timeout=25)[0]
                self.assertIsNone(first["data"])
                self.assertLess(first["at"] - asked, 16.5)
                # A second launch restores it: no tick while it is in sight.
                subprocess.run([VANTEL], env={**s.desktop.env, "VANTEL_SERVER_URL": s.server.url("window.html")},
                               timeout=20, check=True)
                s.desktop.wait_until(lambda: wm_state(s.desktop, s.win) == "Normal", message="restored")
                s.server.window_state()
                shown = len(s.server.reports.of("tick"))
                time.sleep(16)
                self.assertEqual(len(s.server.reports.of("tick")), shown)
                s.close()

    def test_focus_changes_reach_the_page_once_each(self):
        s = WindowSession(self)
        other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW], env=s.desktop.env)
        self.addCleanup(lambda: (other.terminate(), other.wait()))
        other_win = s.desktop.xdotool("search", "--sync", "--onlyvisible", "--name", "^Other$").split()[0]
        # The new window may have taken the focus: start from a focused shell window.
        s.desktop.xdotool("windowactivate", "--sync", s.win)
        s.desktop.wait_until(lambda: s.window_events() and s.window_events()[-1]["focused"], message="focus")
        base = len(s.window_events())
        s.desktop.xdotool("windowactivate", "--sync", other_win)
        s.desktop.wait_until(lambda: len(s.window_events()) >= base + 1, message="focus out")
        s.desktop.xdotool("windowactivate", "--sync", s.win)
        s.desktop.wait_until(lambda: len(s.window_events()) >= base + 2, message="focus back")
        # Activating the window that already has the focus reports nothing new.
        s.desktop.xdotool("windowactivate", "--sync", s.win)
        time.sleep(0.8)
        events = s.window_events()[base:]
        self.assertEqual([e["focused"] for e in events], [False, True])
        self.assertFalse(s.state()["maximized"])



def wm_state(desktop, win):
    """The window's ICCCM state as the window manager set it: "Normal", "Iconic", or None
    for a window it has let go (withdrawn: hidden by the program)."""
    out = subprocess.run(["xprop", "-id", win, "WM_STATE"], env=desktop.env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return None


def tray_icon_embedded(desktop):
    """True once the XEmbed tray (trayer) holds a window of the shell's class."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=desktop.env, capture_output=True, text=True).stdout
    lines = tree.splitlines()
    for i, line in enumerate(lines):
        if '("panel" "trayer")' in line:
            depth = len(line) - len(line.lstrip())
            for inner in lines[i + 1:]:
                if len(inner) - len(inner.lstrip()) <= depth:
                    break
                if '"io.vantel.Desktop"' in inner:
                    return True
    return False


class CloseTest(unittest.TestCase):
    """Closing keeps the app running. Where a tray shows the item, the window hides and
    comes back from the tray; where none can (no StatusNotifierWatcher, no XEmbed tray, or
    the page turned the item off), it is minimized and stays in the task switcher."""

    def session(self, tray):
        desktop = Desktop(window_manager=True)
        self.addCleanup(desktop.close)
        if tray in ("watcher", "watcher, item off"):
            watcher = sni_watcher.Watcher(desktop.bus_address)
            self.addCleanup(watcher.close)
        elif tray == "xembed":
            panel = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                      "--width", "100", "--height", "24"], env=desktop.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            desktop.procs.append(panel)
        server = AppServer()
        self.addCleanup(server.close)
        shell = Shell(desktop, server.url("window.html"))
        self.addCleanup(shell.close)
        server.reports.wait("ready")
        if tray == "watcher":
            watcher.registered()
        elif tray == "watcher, item off":
            watcher.registered()
            server.run("vantelDesktop.state(%s)" % json.dumps(
                {"bots": [], "badge": 0, "notifications": True, "tray": False, "show_badge": True}))
            # Handled before the window is closed over X, which nothing orders with the page.
            server.window_state()
        elif tray == "xembed":
            desktop.wait_until(lambda: tray_icon_embedded(desktop), message="the icon in the XEmbed tray")
        # The tray icon is a window named "Vantel" too: the shell's own is the big one.
        wins = desktop.xdotool("search", "--sync", "--onlyvisible", "--name", "^Vantel$").split()
        win = max(wins, key=lambda w: desktop.geometry(w)[2])
        desktop.wait_until(lambda: wm_state(desktop, win) == "Normal", message="the window managed")
        return desktop, server, shell, win

    def test_close_hides_only_where_a_tray_shows_the_item(self):
        cases = [
            ("no tray", "Iconic"),
            ("watcher", None),
            ("xembed", None),
            ("watcher, item off", "Iconic"),
        ]
        closes = [
            ("page's close control", lambda d, server, win: server.run("vantelDesktop.windowAction('close_window')")),
            ("window manager's close (Alt+F4)",
             lambda d, server, win: d.xdotool("windowactivate", "--sync", win, "key", "alt+F4")),
        ]
        for tray, after in cases:
            for how, close in closes:
                with self.subTest(tray=tray, close=how):
                    d, server, shell, win = self.session(tray)
                    close(d, server, win)
                    try:
                        d.wait_until(lambda: wm_state(d, win) == after, message="the window %s" % (after or "hidden"))
                    except AssertionError as e:
                        raise AssertionError("%s; it is %s, and the shell said: %s" % (
                            e, wm_state(d, win), shell.stderr())) from None
                    time.sleep(0.3)
                    self.assertEqual(wm_state(d, win), after)
                    self.assertTrue(shell.alive())
                    # Starting the app again brings the same window and page back, focused.
                    second = subprocess.run([VANTEL], env={**d.env, "VANTEL_SERVER_URL": server.url("window.html")},
                                            timeout=20)
                    self.assertEqual(second.returncode, 0)
                    d.wait_until(lambda: wm_state(d, win) == "Normal", message="the window to come back")
                    self.assertTrue(server.window_state()["focused"])
                    self.assertEqual(len(server.reports.of("loaded")), 1)  # not reloaded


if __name__ == "__main__":
    unittest.main()
