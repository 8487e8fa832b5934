"""The demo app drawn with GPU acceleration and without it: the same pixels, CSS
transitions included (at their exact middle, paused there, and after their end)."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell, read_ppm  # noqa: E402

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")


def window_pixels(desktop, window):
    """The window's pixels as (width, height, RGB bytes), from a screenshot (PPM)."""
    ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=desktop.env, check=True,
                         capture_output=True).stdout
    return read_ppm(ppm)


# What two drawings of one picture may differ by: rounding only.
LARGEST_ROUNDING = 64   # no channel of any pixel further apart than this
MARKED = 16             # a difference above this counts as visible ...
MARKED_SHARE = 0.002    # ... and at most this share of the pixels may show one


def differences(a, b):
    """(largest channel difference, pixels with a channel more than MARKED apart)."""
    largest = marked = 0
    if a == b:
        return 0, 0
    for i in range(0, len(a), 3):
        d = max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2]))
        if d:
            largest = max(largest, d)
            marked += d > MARKED
    return largest, marked


class DrawingTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.server = AppServer()
        self.addCleanup(self.server.close)
        with open(os.path.join(DEMO, "index.html"), "rb") as f:
            page = f.read().replace(b'<script src="app.js">', b'<script src="/common.js"></script>\n'
                                    b'<script src="/drawing.js"></script>\n<script src="app.js">')
        with open(os.path.join(DEMO, "app.js"), "rb") as f:
            script = f.read()
        self.server.app.routes["/demo/"] = (200, "text/html; charset=utf-8", page)
        self.server.app.routes["/demo/app.js"] = (200, "application/javascript", script)

    def draw(self, acceleration, phase):
        """The settled screenshot of the demo app at `phase` with the given setting."""
        seen = len(self.server.reports.of("drawn"))
        shell = Shell(self.desktop, self.server.url("demo/?phase=" + phase),
                      {"VANTEL_HARDWARE_ACCELERATION": acceleration})
        try:
            drawn = self.server.reports.wait("drawn", count=seen + 1)[-1]["data"]
            # Five properties change; border-radius runs as one transition per corner.
            self.assertEqual((drawn["phase"], drawn["bridge"]), (phase, True))
            self.assertGreaterEqual(drawn["transitions"], 5)
            window = self.desktop.shell_window()
            self.desktop.xdotool("mousemove", "0", "0")  # no hover anywhere
            # The page has drawn; the window may still be taking the last frame. Two equal
            # screenshots in a row are the picture.
            last = None
            for _ in range(50):
                shot = window_pixels(self.desktop, window)
                if shot == last:
                    return shot
                last = shot
                time.sleep(0.2)
            self.fail("the window's picture never settled")
        finally:
            shell.close()

    def test_same_picture_with_and_without_acceleration(self):
        for phase in ("middle", "end"):
            with self.subTest(phase=phase):
                on = self.draw("on", phase)
                off = self.draw("off", phase)
                self.assertEqual(on[:2], off[:2])
                width, height = on[:2]
                self.assertGreater(width * height, 720 * 560)
                largest, marked = differences(on[2], off[2])
                # GL and the CPU round antialiased edges and blends a little differently;
                # anything a reader could tell apart is beyond these bounds.
                self.assertLessEqual(largest, LARGEST_ROUNDING, "a pixel differs by %d" % largest)
                self.assertLessEqual(marked, width * height * MARKED_SHARE,
                                     "%d of %d pixels differ by more than %d" % (marked, width * height, MARKED))

    def test_the_comparison_tells_the_transition_phases_apart(self):
        # The bounds above mean something only if a real change in the picture breaks them.
        middle = self.draw("off", "middle")
        end = self.draw("off", "end")
        largest, marked = differences(middle[2], end[2])
        width, height = middle[:2]
        self.assertGreater(largest, LARGEST_ROUNDING)
        self.assertGreater(marked, width * height * MARKED_SHARE)


class LaunchedAppsTest(unittest.TestCase):
    """The switches the shell sets for its own web view stay out of the apps it opens."""

    def test_an_opened_app_gets_only_the_users_webkit_settings(self):
        cases = [
            ({"VANTEL_HARDWARE_ACCELERATION": "off"}, []),
            ({"VANTEL_HARDWARE_ACCELERATION": "off", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
             ["WEBKIT_DISABLE_COMPOSITING_MODE=1"]),
        ]
        for env, inherited in cases:
            with self.subTest(env=env):
                desktop = Desktop()
                self.addCleanup(desktop.close)
                server = AppServer()
                self.addCleanup(server.close)
                shell = Shell(desktop, server.url("links.html"), env)
                self.addCleanup(shell.close)
                rects = server.reports.wait("ready")[0]["data"]["rects"]
                desktop.click(*rects["out"])
                self.assertEqual(desktop.wait_opened(1), [server.foreign_origin + "/outside.html?from=link"])
                self.assertEqual(desktop.opened_environments(), [inherited])


if __name__ == "__main__":
    unittest.main()
