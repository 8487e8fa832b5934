"""The window on the compositors most users have: mutter 43 (GNOME) and KWin 5.27 (KDE),
both headless, with the real shell as their Wayland client. Unlike sway they grant
maximize and minimize, and like every Wayland compositor they never tell a client that
its window is minimized.

Witnesses: KWin's own list of windows (a KWin script, `KWinDesktop.windows()`); for mutter,
which has no such interface without its shell, what it told the shell, from libwayland's
client log (WAYLAND_DEBUG=client): a minimized window is taken off the output."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sni_watcher  # noqa: E402
from harness import (VANTEL, AppServer, KWinDesktop, MutterDesktop, Shell,  # noqa: E402
                     wayland_toplevel_on_output)
from test_window import OTHER_WINDOW  # noqa: E402

TICK_BOUND = 25  # the tick every 15 s, with room for a loaded machine


class CompositorSession:
    """One compositor's desktop, the app server and one running shell on a page; the
    witness of whether the compositor shows the window is the compositor's own."""

    def __init__(self, test, desktop_class, page="window.html", **desktop_options):
        self.desktop = desktop_class(**desktop_options)
        self.server = AppServer()
        self.shell = None
        test.addCleanup(self.close)
        self.shell = Shell(self.desktop, self.server.url(page), {"WAYLAND_DEBUG": "client"})
        self.points = self.server.reports.wait("ready", timeout=30)[0]["data"]
        self.desktop.wait_until(lambda: self.minimized() is False, timeout=20, message="the window shown")

    def minimized(self):
        """True or False as the compositor has it; None before the window is mapped."""
        if isinstance(self.desktop, KWinDesktop):
            window = self.desktop.window()
            return None if window is None else window["minimized"]
        on_output = wayland_toplevel_on_output(self.shell.stderr())
        return None if on_output is None else not on_output

    def window_gone(self):
        """Whether the window is off the desktop: not in KWin's list; for mutter, the shell
        has taken its toplevel away (a hidden GTK window has none)."""
        if isinstance(self.desktop, KWinDesktop):
            return self.desktop.window() is None
        return self.requests("destroy") >= 1

    def requests(self, name):
        """How many times the shell asked the compositor for xdg_toplevel.<name>."""
        return len(re.findall(r"-> xdg_toplevel@\d+\.%s\(" % name, self.shell.stderr()))

    def ticks(self):
        return len(self.server.reports.of("tick"))

    def second_launch(self, token=None):
        env = dict(self.desktop.env, VANTEL_SERVER_URL=self.server.url("window.html"))
        if token:
            env["XDG_ACTIVATION_TOKEN"] = token
        return subprocess.run([VANTEL], env=env, timeout=30, capture_output=True).returncode

    def close(self):
        if self.shell is not None:
            self.shell.close()
        self.server.close()
        self.desktop.close()


class MinimizedTickCases:
    """A minimized window is out of the user's sight, so the page hears the tick. No
    Wayland compositor says that a window is minimized; the shell goes by its own request
    until the compositor gives the window the focus again."""

    desktop_class = None
    # Whether a second launch brings a minimized window back. KWin raises it for the
    # launcher's token; mutter takes a token made without input (all these desktops have)
    # for a request for attention only, and leaves the window minimized.
    launch_restores = True

    def test_a_minimized_window_ticks_until_it_is_shown_again(self):
        # No tray host here: the close button minimizes as well.
        for how in ("minimize", "close_window"):
            with self.subTest(how):
                s = CompositorSession(self, self.desktop_class)
                self.assertEqual(s.ticks(), 0)
                s.server.run("vantelDesktop.windowAction('%s')" % how)
                s.desktop.wait_until(lambda: s.requests("set_minimized") == 1, message="the minimize request")
                # The compositor grants it ...
                s.desktop.wait_until(lambda: s.minimized() is True, timeout=20, message="the window minimized")
                self.assertTrue(s.shell.alive())
                # ... and the page hears the tick, as it does while the window is hidden.
                asked = time.monotonic()
                first = s.server.reports.wait("tick", timeout=TICK_BOUND)[0]
                self.assertIsNone(first["data"])
                self.assertLess(first["at"] - asked, 16.5)
                if how == "close_window" and self.launch_restores:
                    # A second launch shows the window again: the ticks stop.
                    self.assertEqual(s.second_launch(s.desktop.activation_token()), 0)
                    s.desktop.wait_until(lambda: s.minimized() is False, timeout=20, message="the window back")
                    s.server.window_state()  # the shell has handled the launch
                    shown = s.ticks()
                    time.sleep(16)
                    self.assertEqual(s.ticks(), shown)
                s.close()


class WindowCases:
    """The window cases that need no pointer, on a compositor that grants what sway
    ignores: maximize from the page, and a close and a second launch. Neither compositor
    has input devices a test can drive here, so moves and double clicks are tested under
    sway and X11; and neither grants an activation token to a client without input (KWin
    says "Cannot grant a token"; mutter takes it for a request for attention), so raising
    a window behind another with a launcher's token is tested under sway."""

    desktop_class = None

    def test_maximize_from_the_page_is_granted_and_the_page_told(self):
        s = CompositorSession(self, self.desktop_class)
        seen = len(s.server.window_events())
        s.server.run("vantelDesktop.windowAction('toggle_maximize')")
        s.server.reports.wait("window", where=lambda d: d["maximized"])
        self.assertTrue(s.server.window_state()["maximized"])
        if isinstance(s.desktop, KWinDesktop):
            self.assertEqual(s.desktop.window()["geometry"][2:], [1600, 1000])
        s.server.run("vantelDesktop.windowAction('toggle_maximize')")
        s.server.reports.wait("window", count=len(s.server.reports.of("window")) + 1)
        s.desktop.wait_until(lambda: not s.server.window_state()["maximized"], message="the window unmaximized")
        # One event each way, none twice.
        self.assertEqual([e["maximized"] for e in s.server.window_events()[seen:] if "maximized" in e],
                         [True, False])

    def test_close_with_a_tray_hides_and_a_second_launch_shows_the_same_page(self):
        watcher = sni_watcher.Watcher
        s = CompositorSession(self, self.desktop_class)
        panel = watcher(s.desktop.bus_address)
        self.addCleanup(panel.close)
        panel.registered()
        s.server.run("vantelDesktop.windowAction('close_window')")
        s.desktop.wait_until(s.window_gone, timeout=20, message="the window gone")
        self.assertEqual(s.requests("set_minimized"), 0)
        self.assertTrue(s.shell.alive())
        self.assertEqual(s.second_launch(s.desktop.activation_token()), 0)
        s.desktop.wait_until(lambda: s.minimized() is False, timeout=20, message="the window back")
        self.assertEqual(len(s.server.reports.of("loaded")), 1)


class KWinWindowTest(WindowCases, unittest.TestCase):
    desktop_class = KWinDesktop

    def test_focus_leaves_for_another_window_and_comes_back_when_kwin_gives_it(self):
        s = CompositorSession(self, KWinDesktop)
        s.desktop.wait_until(lambda: s.server.window_state()["focused"], message="the first focus")
        other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW], env=s.desktop.env)
        self.addCleanup(lambda: (other.terminate(), other.wait(5)))
        s.server.reports.wait("window", where=lambda d: not d["focused"])
        seen = len(s.server.window_events())
        s.desktop.run_script("""
            var clients = workspace.clientList();
            for (var i = 0; i < clients.length; ++i)
              if (String(clients[i].resourceClass) == "io.vantel.Desktop") workspace.activeClient = clients[i];""")
        s.desktop.wait_until(lambda: s.server.window_events()[seen:] == [{"focused": True, "fullscreen": False,
                                                                          "maximized": False}],
                             message="the focus back, told once")

    def test_states_kwin_gives_reach_the_page(self):
        s = CompositorSession(self, KWinDesktop)
        set_state = """
            var clients = workspace.clientList();
            for (var i = 0; i < clients.length; ++i)
              if (String(clients[i].resourceClass) == "io.vantel.Desktop") { %s }"""
        s.desktop.run_script(set_state % "clients[i].fullScreen = true;")
        s.server.reports.wait("window", where=lambda d: d["fullscreen"])
        s.desktop.run_script(set_state % "clients[i].fullScreen = false;")
        s.server.reports.wait("window", where=lambda d: not d["fullscreen"] and not d["maximized"])
        s.desktop.run_script(set_state % "clients[i].setMaximize(true, true);")
        s.server.reports.wait("window", where=lambda d: d["maximized"])
        self.assertEqual(s.server.window_state(), {"focused": True, "fullscreen": False, "maximized": True})


class MutterWindowTest(WindowCases, unittest.TestCase):
    desktop_class = MutterDesktop


class KWinTest(MinimizedTickCases, unittest.TestCase):
    desktop_class = KWinDesktop

    def test_a_window_the_user_brings_back_stops_ticking(self):
        # Brought back by the desktop, as by a click in the task bar: the window gets the
        # focus, and the shell takes that for the end of its minimize.
        s = CompositorSession(self, KWinDesktop)
        s.server.run("vantelDesktop.windowAction('minimize')")
        s.desktop.wait_until(lambda: s.minimized() is True, timeout=20, message="the window minimized")
        s.server.reports.wait("window", where=lambda d: not d["focused"])
        s.server.reports.wait("tick", timeout=TICK_BOUND)
        seen = len(s.server.window_events())
        s.desktop.run_script("""
            var clients = workspace.clientList();
            for (var i = 0; i < clients.length; ++i) {
              if (String(clients[i].resourceClass) == "io.vantel.Desktop") {
                clients[i].minimized = false;
                workspace.activeClient = clients[i];
              }
            }""")
        s.desktop.wait_until(lambda: s.minimized() is False, timeout=20, message="the window back")
        s.desktop.wait_until(lambda: s.server.window_events()[seen:] == [{"focused": True, "fullscreen": False,
                                                                          "maximized": False}],
                             message="the focus back")
        shown = s.ticks()
        time.sleep(16)
        self.assertEqual(s.ticks(), shown)


class MutterTest(MinimizedTickCases, unittest.TestCase):
    desktop_class = MutterDesktop
    launch_restores = False


if __name__ == "__main__":
    unittest.main()
