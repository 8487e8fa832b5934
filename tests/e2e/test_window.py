"""The window frame and controls end to end, under a real window manager (openbox)."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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

    def __init__(self, test, **desktop_options):
        self.desktop = Desktop(window_manager=True, **desktop_options)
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
        return [r["data"] for r in self.server.reports.of("window")]

    def state(self):
        seen = len(self.server.reports.of("state"))
        self.server.run("vantelDesktop.windowState().then((s) => report('state', s))")
        return self.server.reports.wait("state", count=seen + 1)[-1]["data"]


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

    def test_close_hides_and_a_second_launch_shows_the_same_page(self):
        s = WindowSession(self)
        s.server.run("vantelDesktop.windowAction('close_window')")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="hide")
        self.assertTrue(s.shell.alive())
        second = subprocess.run([VANTEL], env={**s.desktop.env, "VANTEL_SERVER_URL": s.server.url("window.html")},
                                timeout=20)
        self.assertEqual(second.returncode, 0)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to come back")
        self.assertTrue(s.state()["focused"])
        self.assertEqual(len(s.server.reports.of("loaded")), 1)  # not reloaded

    def test_minimized_window_comes_back_on_a_second_launch(self):
        s = WindowSession(self)
        s.server.run("vantelDesktop.windowAction('minimize')")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="minimize")
        subprocess.run([VANTEL], env={**s.desktop.env, "VANTEL_SERVER_URL": s.server.url("window.html")},
                       timeout=20, check=True)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="restore")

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


if __name__ == "__main__":
    unittest.main()
