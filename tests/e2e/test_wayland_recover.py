"""The shell's own page and the web process's end on Wayland (a headless sway): the strip
of the shell's page moves the window, its "Try again" works, and a killed web process
reloads the app's page at most three times before the shell's page stands."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WaylandDesktop  # noqa: E402
from recover_session import STRIP_POINT, TRY_AGAIN, RecoverSession  # noqa: E402


class OwnPageTest(unittest.TestCase):
    def test_the_strip_moves_the_window_and_try_again_brings_the_page_back(self):
        s = RecoverSession(self, desktop=WaylandDesktop(), gate_open=False)
        s.desktop.shell_window()
        s.wait_own_page()
        s.screenshot("wayland-own-page.png")

        # sway follows the pointer from when the move request arrives: nudge until it moves.
        s.desktop.pointer_to(STRIP_POINT[0] + 100, 18)
        start = s.desktop.geometry()[:2]
        s.desktop.seat_do("press")
        for _ in range(200):
            s.desktop.seat_do("move 1 0")
            if s.desktop.geometry()[:2] != start:
                break
        else:
            self.fail("the window did not start to move")
        x0, y0 = s.desktop.geometry()[:2]
        for _ in range(10):
            s.desktop.seat_do("move 12 7")
        s.desktop.seat_do("release")
        self.assertEqual(s.desktop.geometry()[:2], (x0 + 120, y0 + 70))

        # "Try again" with the gate open: the page is back long before the next automatic try.
        s.desktop.wait_until(lambda: s.lines.failures()[-1][1] >= 3, timeout=60, message="a longer wait")
        last, wait = s.lines.failures()[-1]
        s.gate.open()
        s.wait_own_page()
        s.click(TRY_AGAIN)
        back = s.ready(timeout=10)["at"]
        self.assertLess(back, last + wait * 0.8)
        self.assertTrue(s.bridge_answers())


class WebProcessTest(unittest.TestCase):
    def test_a_killed_web_process_reloads_at_most_three_times(self):
        s = RecoverSession(self, desktop=WaylandDesktop())
        s.ready()
        killed = None
        for n in range(2, 7):
            killed = s.web_process(other_than=killed)
            os.kill(killed, signal.SIGKILL)
            if n <= 4:
                s.ready(count=n, timeout=30)
                self.assertTrue(s.bridge_answers())
            else:
                s.lines.wait("not loading the page again by itself", count=n - 4, timeout=30)
                s.wait_own_page()
                s.screenshot("wayland-own-page-stopped.png")
        self.assertEqual(len(s.server.reports.of("ready")), 4)
        self.assertTrue(s.shell.alive())
        time.sleep(1)
        self.assertTrue(s.own_page_shown())


if __name__ == "__main__":
    unittest.main()
