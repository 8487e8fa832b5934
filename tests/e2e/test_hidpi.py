"""The window at a scale of 2: on a headless sway whose output is scaled, and on X11 with
GDK_SCALE=2. The page sees the scale and is drawn at it (a pattern of single device
pixels survives on the screen), the window's sizes are logical, the title strip moves the
window by the pointer's path, and a change of scale while running reaches the page, which
draws again at the new one."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell, WaylandDesktop, read_ppm  # noqa: E402


def grey_rows(ppm):
    """The rows of a binary PPM as grey values."""
    width, height, pixels = read_ppm(ppm)
    return [[sum(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) // 3 for x in range(width)]
            for y in range(height)]


def sharp_columns(rows):
    """Whether a screenshot of the page's pattern shows its single-pixel columns: nearly
    every pixel black or white, alternating along each row."""
    row = rows[len(rows) // 2]
    extreme = sum(1 for v in row if v < 40 or v > 215)
    changes = sum(1 for a, b in zip(row, row[1:]) if (a < 128) != (b < 128))
    return extreme >= 0.9 * len(row) and changes >= 0.8 * (len(row) - 1)


class ScaleCases:
    """What every display server must show at a scale of 2. A subclass starts the session
    (self.desktop, self.server, self.shell) and knows how to take a screenshot and move."""

    def scale_reports(self):
        return [r["data"] for r in self.server.reports.of("scale")]

    def test_the_page_sees_the_scale_and_is_drawn_at_it(self):
        first = self.scale_reports()[0]
        self.assertEqual(first["ratio"], 2)
        # The default size is logical: the same page area as at a scale of 1.
        self.assertEqual((first["width"], first["height"]), (1280, 820))
        x, y, w, h = self.ready["fine"]
        shot = self.screenshot(x, y, w, h)
        self.assertEqual(len(shot[0]), w * 2, "the screenshot is in device pixels")
        self.desktop.wait_until(lambda: sharp_columns(self.screenshot(x, y, w, h)), timeout=20,
                                message="the page's device-pixel columns on the screen")

    def test_the_strip_moves_the_window_by_the_pointers_path(self):
        before = self.window_position()
        self.drag_strip(120, 70)
        self.desktop.wait_until(lambda: self.window_position() == (before[0] + 120 * self.move_unit,
                                                                   before[1] + 70 * self.move_unit),
                                message="the window moved by the pointer's path")


class WaylandScaleTest(ScaleCases, unittest.TestCase):
    move_unit = 1  # sway gives positions in logical pixels

    def setUp(self):
        self.desktop = WaylandDesktop()
        self.addCleanup(self.desktop.close)
        # Twice the pixels of the other tests' output at a scale of 2: the same logical
        # size, so the seat's pointer covers it as there.
        self.desktop.swaymsg("output", "HEADLESS-1", "resolution", "3200x2000", "scale", "2")
        self.server = AppServer()
        self.addCleanup(self.server.close)
        self.shell = Shell(self.desktop, self.server.url("hidpi.html"))
        self.addCleanup(self.shell.close)
        self.ready = self.server.reports.wait("ready", timeout=30)[0]["data"]
        self.desktop.shell_window()

    def screenshot(self, x, y, w, h):
        wx, wy = self.desktop.geometry()[:2]
        shot = subprocess.run(["grim", "-t", "ppm", "-g", "%d,%d %dx%d" % (wx + x, wy + y, w, h), "-"],
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                   "WAYLAND_DISPLAY": self.desktop.wayland_display},
                              capture_output=True, check=True, timeout=20).stdout
        return grey_rows(shot)

    def window_position(self):
        return self.desktop.geometry()[:2]

    def drag_strip(self, dx, dy):
        self.desktop.pointer_to(*self.ready["strip"])
        start = self.window_position()
        self.desktop.seat_do("press")
        nudged = 0
        # sway follows the pointer from when the move request arrives.
        while self.window_position() == start:
            self.desktop.seat_do("move 1 0")
            nudged += 1
            self.assertLess(nudged, 200, "the window did not start to move")
        moved = self.window_position()
        for _ in range(10):
            self.desktop.seat_do("move %d %d" % (dx // 10, dy // 10))
        self.desktop.seat_do("release")
        self.assertEqual(self.window_position(), (moved[0] + dx, moved[1] + dy))

    def test_the_strip_moves_the_window_by_the_pointers_path(self):
        self.drag_strip(120, 70)

    def test_a_change_of_scale_reaches_the_page_which_draws_again(self):
        self.desktop.swaymsg("output", "HEADLESS-1", "resolution", "1600x1000", "scale", "1")
        report = self.server.reports.wait("scale", count=2)[-1]["data"]
        self.assertEqual(report["ratio"], 1)
        self.assertEqual((report["width"], report["height"]), (1280, 820))
        x, y, w, h = self.ready["fine"]
        self.desktop.wait_until(lambda: sharp_columns(self.screenshot(x, y, w, h)), timeout=20,
                                message="the columns drawn again at a scale of 1")


class X11ScaleTest(ScaleCases, unittest.TestCase):
    move_unit = 2  # X positions are in device pixels

    def setUp(self):
        self.desktop = Desktop(window_manager=True, screen=(3200, 2000))
        self.addCleanup(self.desktop.close)
        self.server = AppServer()
        self.addCleanup(self.server.close)
        self.shell = Shell(self.desktop, self.server.url("hidpi.html"), extra_env={"GDK_SCALE": "2"})
        self.addCleanup(self.shell.close)
        self.ready = self.server.reports.wait("ready", timeout=30)[0]["data"]
        self.window = self.desktop.shell_window()

    def page_origin(self):
        """Where the page's top left is on the screen, in device pixels."""
        out = self.desktop.xdotool("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=") for line in out.split())
        # The client-side decoration keeps a shadow margin around the page: the page
        # fills the window's middle (logical 1280x820).
        width, height = int(values["WIDTH"]), int(values["HEIGHT"])
        return int(values["X"]) + (width - 2560) // 2, int(values["Y"]) + (height - 1640) // 2

    def screenshot(self, x, y, w, h):
        ox, oy = self.page_origin()
        shot = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w * 2, h * 2, ox + x * 2,
                                                                                     oy + y * 2), "-depth", "8", "ppm:-"],
                              env=self.desktop.env, capture_output=True, check=True, timeout=20).stdout
        return grey_rows(shot)

    def window_position(self):
        return self.page_origin()

    def drag_strip(self, dx, dy):
        ox, oy = self.page_origin()
        sx, sy = self.ready["strip"]
        start = self.window_position()
        self.desktop.xdotool("mousemove", str(ox + sx * 2), str(oy + sy * 2), "mousedown", "1")
        # The move starts when the page's drag message has reached the shell, which on a
        # loaded machine comes after some of the motion; the window manager then moves the
        # window by the pointer's whole path from the press. So the pointer is nudged until
        # the window follows, and the rest of the path comes after.
        x_sent = 0
        while self.window_position() == start and x_sent < dx * 2:
            self.desktop.xdotool("mousemove_relative", "--", "2", "0")
            x_sent += 2
        rest = dx * 2 - x_sent
        for i in range(10):
            step_x = rest * (i + 1) // 10 - rest * i // 10
            step_y = dy * 2 * (i + 1) // 10 - dy * 2 * i // 10
            self.desktop.xdotool("mousemove_relative", "--", str(step_x), str(step_y))
        self.desktop.xdotool("mouseup", "1")

    def test_a_double_click_on_the_strip_maximizes(self):
        # The desktop's setting is GNOME's default, toggle-maximize; openbox grants it.
        ox, oy = self.page_origin()
        sx, sy = self.ready["strip"]
        self.desktop.xdotool("mousemove", str(ox + sx * 2), str(oy + sy * 2), "click", "--repeat", "2",
                             "--delay", "80", "1")
        self.desktop.wait_until(lambda: self.server.window_state()["maximized"], message="the maximized window")

    def test_the_window_cannot_be_made_smaller_than_its_logical_minimum(self):
        self.desktop.xdotool("windowsize", self.window, "400", "300")
        out = self.desktop.xdotool("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=") for line in out.split())
        # 720x560 logical, with the decoration's margin on top.
        self.assertGreaterEqual(int(values["WIDTH"]), 1440)
        self.assertGreaterEqual(int(values["HEIGHT"]), 1120)


class SmallScreenTest(unittest.TestCase):
    """Where the screen has less room than the window's default size (a small laptop's
    screen, or a large scale), the window opens inside it and its least size fits too."""

    def test_x11_screen_of_a_small_laptop(self):
        desktop = Desktop(window_manager=True, screen=(1366, 768))
        self.addCleanup(desktop.close)
        server = AppServer()
        self.addCleanup(server.close)
        shell = Shell(desktop, server.url("hidpi.html"))
        self.addCleanup(shell.close)
        report = server.reports.wait("scale")[0]["data"]
        self.assertEqual(report["width"], 1280)
        self.assertLessEqual(report["height"], 768)
        x, y, w, h = desktop.geometry(desktop.shell_window())
        self.assertLessEqual(h, 768)

    def test_wayland_output_at_a_scale_of_2_with_800x500_logical_pixels(self):
        desktop = WaylandDesktop()
        self.addCleanup(desktop.close)
        desktop.swaymsg("output", "HEADLESS-1", "resolution", "1600x1000", "scale", "2")
        server = AppServer()
        self.addCleanup(server.close)
        shell = Shell(desktop, server.url("hidpi.html"))
        self.addCleanup(shell.close)
        report = server.reports.wait("scale")[0]["data"]
        self.assertEqual((report["ratio"], report["width"], report["height"]), (2, 800, 500))
        desktop.shell_window()
        self.assertEqual(desktop.geometry()[2:], (800, 500))


if __name__ == "__main__":
    unittest.main()
