"""The window on Wayland: the real shell as a client of a headless sway, driven by a
virtual pointer, with the compositor's tree (swaymsg -t get_tree) as the witness of where
the window is and who has the focus.

sway 1.7 honours moves, fullscreen and activation, and ignores maximize and minimize
requests (docs/status.md). Where the compositor shows nothing, the witness is what the
shell asked it for: the client side of the Wayland protocol, as libwayland logs it with
WAYLAND_DEBUG=client."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sni_watcher  # noqa: E402
from harness import VANTEL, AppServer, Shell, WaylandDesktop  # noqa: E402
from notification_server import NotificationServer  # noqa: E402
from test_window import OTHER_WINDOW  # noqa: E402

STRIP_COLOUR = (0x2D, 0x3A, 0x4A)  # #strip in pages/window.html
LATE_COLOUR = (0xCC, 0x33, 0x33)   # #late


class WaylandSession:
    """A Wayland desktop, the app server and one running shell on a page."""

    def __init__(self, test, page="window.html", tray=False, **desktop_options):
        self.desktop = WaylandDesktop(**desktop_options)
        self.watcher = None
        if tray:
            # A panel that shows the tray item: only then does closing hide the window.
            self.watcher = sni_watcher.Watcher(self.desktop.bus_address)
            test.addCleanup(self.watcher.close)
        self.server = AppServer()
        self.shell = None
        self.other = None
        self.shell_stderr = None  # what the shell wrote, kept when it is closed
        test.addCleanup(self.close)
        self.shell = Shell(self.desktop, self.server.url(page), {"WAYLAND_DEBUG": "client"})
        self.points = self.server.reports.wait("ready", timeout=30)[0]["data"]
        if self.watcher is not None:
            self.watcher.registered()
        self.desktop.shell_window()
        test.addCleanup(self.check_stderr, test)

    def check_stderr(self, test):
        # GTK's complaints (a critical is a call that GTK refused) are faults of the shell.
        text = self.shell_stderr if self.shell_stderr is not None else self.shell.stderr()
        complaints = [line for line in text.splitlines() if "-CRITICAL **" in line]
        test.assertEqual(complaints, [])

    def close(self):
        if self.other is not None and self.other.poll() is None:
            self.other.terminate()
            self.other.wait(5)
        if self.shell is not None and self.shell_stderr is None:
            self.shell_stderr = self.shell.stderr()
            self.shell.close()
        self.server.close()
        self.desktop.close()

    def requests(self, name):
        """How many times the shell asked the compositor for xdg_toplevel.<name>."""
        return len(re.findall(r"-> xdg_toplevel@\d+\.%s\(" % name, self.shell.stderr()))

    def window_events(self):
        return self.server.window_events()

    def state(self):
        return self.server.window_state()

    def position(self):
        return self.desktop.geometry()[:2]

    def start_other_window(self):
        """Another application's window, which takes the focus as it appears."""
        self.other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW], env=self.desktop.env)
        self.desktop.wait_until(lambda: self.desktop.view("Other"), timeout=20, message="the other window")
        self.desktop.wait_until(lambda: self.desktop.focused_name() == "Other", message="the other window's focus")

    def second_launch(self, token=None):
        env = dict(self.desktop.env, VANTEL_SERVER_URL=self.server.url("window.html"))
        if token:
            env["XDG_ACTIVATION_TOKEN"] = token
        return subprocess.run([VANTEL], env=env, timeout=30, capture_output=True).returncode

    def press_and_start_moving(self, point):
        """Presses on a page point and nudges the pointer until the compositor moves the
        window: sway follows the pointer from when the move request arrives."""
        self.desktop.pointer_to(*point)
        start = self.position()
        self.desktop.seat_do("press")
        for _ in range(200):
            self.desktop.seat_do("move 1 0")
            if self.position() != start:
                return
        raise AssertionError("the window did not start to move")


def screen_pixel(desktop, x, y):
    """The colour at (x, y) of the output layout, from a screenshot (grim, PPM)."""
    shot = subprocess.run(["grim", "-t", "ppm", "-g", "%d,%d 1x1" % (x, y), "-"],
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "WAYLAND_DISPLAY": desktop.wayland_display},
                          capture_output=True, check=True, timeout=20).stdout
    return tuple(shot[-3:])


class StartTest(unittest.TestCase):
    def test_the_page_is_drawn_and_answers(self):
        s = WaylandSession(self)
        self.assertEqual(s.desktop.view()["app_id"], "io.vantel.Desktop")
        self.assertEqual(s.desktop.view()["shell"], "xdg_shell")
        self.assertEqual(s.desktop.focused_name(), "Vantel")
        self.assertEqual(s.state(), {"focused": True, "fullscreen": False, "maximized": False})
        # The page's own colours are on the screen where the page puts them.
        x, y, w, h = s.desktop.geometry()
        self.assertEqual((w, h), (1280, 820))
        s.desktop.wait_until(lambda: screen_pixel(s.desktop, x + 300, y + 18) == STRIP_COLOUR, timeout=20,
                             message="the title strip on the screen")
        late = s.points["late"]
        self.assertEqual(screen_pixel(s.desktop, x + late[0], y + late[1]), LATE_COLOUR)
        s.server.run("window.ipc.postMessage(JSON.stringify({ type: 'quit' }))")
        self.assertEqual(s.shell.wait(15), 0)


class DragTest(unittest.TestCase):
    def test_the_strip_moves_the_window_and_nothing_moves_it_after_the_release(self):
        s = WaylandSession(self)
        s.press_and_start_moving(s.points["strip"])
        x0, y0 = s.position()
        for _ in range(10):
            s.desktop.seat_do("move 12 7")
        s.desktop.seat_do("release")
        self.assertEqual(s.position(), (x0 + 120, y0 + 70))
        self.assertEqual(s.requests("move"), 1)

        # A drag message after that move ended: the press it came from is used up.
        x1, y1 = s.position()
        s.server.run("window.ipc.postMessage(JSON.stringify({ type: 'drag_window' })); report('sent')")
        s.server.reports.wait("sent")
        s.state()  # the message before it has been handled
        for _ in range(5):
            s.desktop.seat_do("move 20 15")
        self.assertEqual(s.position(), (x1, y1))

        # A press on a control inside the strip does not move the window.
        button = s.points["button"]
        s.desktop.pointer_to(*button)
        s.desktop.seat_do("press")
        for _ in range(4):
            s.desktop.seat_do("move 10 10")
        s.desktop.seat_do("release")
        self.assertEqual(s.position(), (x1, y1))

        # A drag message that comes only after its press was released does nothing.
        s.desktop.pointer_to(*s.points["late"])
        s.desktop.seat_do("press")
        s.desktop.seat_do("release")
        s.server.reports.wait("late_sent")
        s.state()
        for _ in range(5):
            s.desktop.seat_do("move 20 15")
        self.assertEqual(s.position(), (x1, y1))
        self.assertEqual(s.requests("move"), 1)


class DoubleClickTest(unittest.TestCase):
    def test_each_setting(self):
        # sway shows neither request; the shell's asking is the witness.
        cases = [
            ({"wm_preferences": {"action-double-click-titlebar": "minimize"}}, "set_minimized"),
            ({"wm_preferences": {"action-double-click-titlebar": "toggle-maximize"}}, "set_maximized"),
            ({"wm_preferences": {"action-double-click-titlebar": "toggle-maximize-horizontally"}}, "set_maximized"),
            ({"wm_preferences": {"action-double-click-titlebar": "none"}}, None),
            ({"wm_preferences": {"action-double-click-titlebar": "menu"}}, None),
            ({"wm_preferences": {"action-double-click-titlebar": "lower"}}, None),
            ({"no_wm_schema": True}, "set_maximized"),
        ]
        for options, request in cases:
            with self.subTest(options=options):
                s = WaylandSession(self, **options)
                s.desktop.pointer_to(*s.points["strip"])
                for _ in range(2):
                    s.desktop.seat_do("press")
                    s.desktop.seat_do("release")
                # The page saw a double click, and the shell has handled the strip's
                # messages once it answers the request sent after them.
                presses = s.server.reports.wait("press", count=2)
                self.assertEqual([p["data"] for p in presses], [1, 2])
                s.state()
                for name in ("set_minimized", "set_maximized"):
                    self.assertEqual(s.requests(name), 1 if name == request else 0, name)
                self.assertEqual(s.state(), {"focused": True, "fullscreen": False, "maximized": False})
                s.close()


class StateTest(unittest.TestCase):
    def test_states_the_compositor_gives_reach_the_page(self):
        s = WaylandSession(self)
        # Fullscreen, which sway grants, in both directions.
        s.desktop.swaymsg('[app_id="io.vantel.Desktop"]', "fullscreen", "enable")
        s.server.reports.wait("window", where=lambda d: d["fullscreen"])
        self.assertEqual(s.state(), {"focused": True, "fullscreen": True, "maximized": False})
        s.desktop.swaymsg('[app_id="io.vantel.Desktop"]', "fullscreen", "disable")
        s.server.reports.wait("window", where=lambda d: not d["fullscreen"])
        self.assertFalse(s.state()["fullscreen"])

        # Maximize and minimize are asked for and not granted: the page is told the truth.
        before = s.desktop.geometry()
        seen = len(s.window_events())
        s.server.run("vantelDesktop.windowAction('toggle_maximize')")
        s.server.run("vantelDesktop.windowAction('minimize')")
        s.desktop.wait_until(lambda: s.requests("set_minimized") == 1, message="the minimize request")
        self.assertEqual(s.requests("set_maximized"), 1)
        self.assertEqual(s.state(), {"focused": True, "fullscreen": False, "maximized": False})
        self.assertEqual(s.desktop.geometry(), before)
        self.assertTrue(s.desktop.shell_window_visible())
        self.assertEqual(s.window_events()[seen:], [])

    def test_focus_changes_reach_the_page_once_each(self):
        s = WaylandSession(self)
        base = len(s.window_events())
        s.start_other_window()
        s.desktop.wait_until(lambda: len(s.window_events()) >= base + 1, message="focus out")
        s.desktop.swaymsg('[app_id="io.vantel.Desktop"]', "focus")
        s.desktop.wait_until(lambda: len(s.window_events()) >= base + 2, message="focus back")
        self.assertEqual(s.desktop.focused_name(), "Vantel")
        # Focusing the window that has the focus already reports nothing new.
        s.desktop.swaymsg('[app_id="io.vantel.Desktop"]', "focus")
        self.assertEqual(s.state()["focused"], True)
        self.assertEqual([e["focused"] for e in s.window_events()[base:]], [False, True])


class ActivationTest(unittest.TestCase):
    def test_close_hides_and_a_second_launch_shows_the_same_page(self):
        s = WaylandSession(self, tray=True)
        s.server.run("vantelDesktop.windowAction('close_window')")
        s.desktop.wait_until(lambda: s.desktop.view() is None, message="the window to go")
        self.assertTrue(s.shell.alive())
        self.assertEqual(s.second_launch(), 0)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to come back")
        s.desktop.wait_until(lambda: s.desktop.focused_name() == "Vantel", message="the focus")
        self.assertTrue(s.state()["focused"])
        self.assertEqual(len(s.server.reports.of("loaded")), 1)  # not reloaded

    def test_a_second_launch_raises_the_window_with_the_launchers_token(self):
        s = WaylandSession(self)
        s.start_other_window()
        token = s.desktop.activation_token()
        self.assertEqual(s.second_launch(token), 0)
        s.desktop.wait_until(lambda: s.desktop.focused_name() == "Vantel", message="the shell to take the focus")
        s.desktop.wait_until(lambda: s.window_events()[-1:] == [{"focused": True, "fullscreen": False,
                                                                  "maximized": False}], message="the page told")
        self.assertTrue(s.state()["focused"])

    def test_a_notification_click_raises_the_window_with_the_servers_token(self):
        s = WaylandSession(self, page="notifications.html")
        server = NotificationServer(s.desktop)
        self.addCleanup(server.close)
        s.server.run("vantelDesktop.notify({title: 'From b4', body: 'hi', bot: 'b4'})")
        note = s.desktop.wait_until(lambda: [n for n in server.notifies() if n["summary"] == "From b4"],
                                    message="the notification")[-1]
        s.start_other_window()
        self.assertTrue(server.invoke(note["id"], "default", s.desktop.activation_token()))
        self.assertEqual(s.server.reports.wait("open_bot")[0]["data"], "b4")
        s.desktop.wait_until(lambda: s.desktop.focused_name() == "Vantel", message="the shell to take the focus")

    def test_a_tray_entry_raises_the_window_with_the_token_the_panel_provides(self):
        # A desktop's panel hands the item a token just before the menu's click. Without
        # one, sway leaves the focus where it is: the control case shows the test can fail.
        s = WaylandSession(self, tray=True)
        name, path = s.watcher.registered()
        item = sni_watcher.Item(s.desktop.bus_address, name, path)
        menu = item.menu()
        open_entry = next(e["id"] for e in menu if e.get("label") == "Vantel öffnen")
        s.start_other_window()
        item.click(open_entry)
        s.state()  # the click has been handled
        self.assertEqual(s.desktop.focused_name(), "Other")
        item.provide_token(s.desktop.activation_token())
        item.click(open_entry)
        s.desktop.wait_until(lambda: s.desktop.focused_name() == "Vantel", message="the shell to take the focus")
        s.desktop.wait_until(lambda: s.state()["focused"], message="the page told")


if __name__ == "__main__":
    unittest.main()
