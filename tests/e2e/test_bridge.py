"""The page bridge end to end: the real shell, a real WebKitGTK window, real pages."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell  # noqa: E402


class BridgeTest(unittest.TestCase):
    desktop_class = Desktop  # test_wayland_spine runs the same cases on a Wayland desktop

    @classmethod
    def setUpClass(cls):
        cls.desktop = cls.desktop_class(wm_preferences={"button-layout": "close,minimize:maximize"})

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.server = AppServer()
        self.shells = []
        self.desktop.clear_opened()

    def tearDown(self):
        for s in self.shells:
            s.close()
        self.server.close()

    def start(self, page, env=None):
        shell = Shell(self.desktop, self.server.url(page), env)
        self.shells.append(shell)
        return shell

    def test_bridge_object_requests_and_replies(self):
        self.start("bridge.html")
        r = self.server.reports
        bridge = r.wait("bridge")[0]["data"]
        self.assertTrue(bridge["present"])
        self.assertEqual(bridge["platform"], "linux")
        self.assertEqual(bridge["version"], "0.7.2")
        self.assertEqual(bridge["frame"]["bar"], 36)
        # The desktop's button layout says which buttons the page draws, and where.
        self.assertEqual(bridge["frame"]["left"], ["close", "minimize"])
        self.assertEqual(bridge["frame"]["right"], ["maximize"])
        self.assertEqual(bridge["members"], [
            "platform", "version", "permission", "requestPermission", "notify", "state", "updateState", "update",
            "frame", "windowAction", "windowState", "relayProbe", "relay", "reply"])
        self.assertEqual(bridge["ipc"], "object")
        # The native handler is not reachable from the page's own world.
        self.assertEqual(bridge["handler"], "undefined")

        first = r.wait("window_state")[0]["data"]
        self.assertEqual(first["value"], {"focused": True, "fullscreen": False, "maximized": False})
        self.assertEqual(first["replies"], [1])

        # Malformed messages get no reply; the request after them does.
        after = r.wait("after_malformed")[0]["data"]
        self.assertEqual(after["replies"], [1, 2])
        self.assertEqual(after["value"]["focused"], True)

        answers = r.wait("answers", timeout=30)[0]["data"]
        # A reply value full of quotes arrives as the exact text.
        self.assertEqual(answers["relayed"], '{"error":"job","replies":[]}')
        # The session bus can start a notification service (dunst is installed): granted.
        self.assertEqual(answers["permission"], "granted")
        self.assertIsNone(answers["offer"])
        self.assertEqual(answers["replies"], [1, 2, 3, 4, 5])

        # A job that is not text resolves at once with the answer to a text that is not a
        # job; the shell is not asked.
        odd = r.wait("odd_jobs", timeout=60)[0]["data"]
        self.assertEqual(odd["odd"], {name: {"resolved": answers["relayed"]}
                                      for name in ("bigint", "number", "object", "undefined", "cyclic")})
        self.assertEqual(odd["replies"], [1, 2, 3, 4, 5])

    def test_quit_message_ends_with_status_zero(self):
        shell = self.start("quit.html#self")
        self.server.reports.wait("ready")
        self.assertEqual(shell.wait(15), 0)

    def test_quit_message_with_a_nul_byte_is_refused(self):
        shell = self.start("quit.html#nul")
        self.server.reports.wait("after_nul", timeout=30)
        time.sleep(1)
        self.assertTrue(shell.alive())
        # The channel still works: the page's own quit message quits.
        self.desktop.click(20, 20)
        self.desktop.key("x")
        self.assertEqual(shell.wait(15), 0)

    def test_ctrl_q_quits_and_ctrl_comma_opens_settings(self):
        shell = self.start("quit.html")
        self.server.reports.wait("ready")
        self.desktop.click(20, 20)
        self.desktop.key("ctrl+comma")
        self.server.reports.wait("open_settings")
        self.assertTrue(shell.alive())
        self.desktop.key("ctrl+q")
        self.assertEqual(shell.wait(15), 0)

    def test_hidden_window_hears_ticks_every_fifteen_seconds(self):
        shell = self.start("hidden.html", {"VANTEL_HIDDEN": ""})
        # A window that was never shown has no focus.
        self.assertEqual(self.server.reports.wait("ready")[0]["data"]["state"],
                         {"focused": False, "fullscreen": False, "maximized": False})
        ticks = self.server.reports.wait("tick", timeout=45, count=2)
        self.assertIsNone(ticks[0]["data"]["detail"])
        first = ticks[0]["at"] - shell.started
        second = ticks[1]["at"] - ticks[0]["at"]
        self.assertGreater(first, 13.5)
        self.assertLess(first, 21)
        self.assertGreater(second, 13)
        self.assertLess(second, 18)

    def test_outside_links_go_to_the_default_handler(self):
        self.start("links.html")
        r = self.server.reports
        rects = r.wait("ready")[0]["data"]["rects"]
        home = self.server.url("links.html")

        def click_and_check(link, opened):
            self.desktop.click(*rects[link])
            if opened:
                self.assertEqual(self.desktop.wait_opened(len(opened))[-1], opened[-1])
            # The window stays on the app page.
            seen = len(r.of("here"))
            later = r.wait("here", count=seen + 3)[-1]["data"]
            self.assertEqual(later["href"], home)
            self.assertEqual(self.desktop.opened_urls(), opened)

        click_and_check("out", [self.server.foreign_origin + "/outside.html?from=link"])
        # A new-window link opens in the browser even when it points into the app.
        click_and_check("blank", self.desktop.opened_urls() + [home + "#new-window"])
        # A new window on about: does nothing.
        click_and_check("about", self.desktop.opened_urls())
        click_and_check("mail", self.desktop.opened_urls() + ["mailto:someone@example.com"])
        self.assertEqual(r.of("outside_loaded"), [])

    def test_foreign_frame_cannot_talk_to_the_shell_and_stays_in_the_page(self):
        shell = self.start("frames.html")
        r = self.server.reports
        intruder = r.wait("intruder")[0]["data"]
        self.assertEqual(intruder["bridge"], "undefined")
        for way in ("parent_ipc", "parent_bridge", "parent_event", "top_event"):
            self.assertEqual(intruder["tried"][way], "SecurityError", way)
        for way in ("handler", "own_ipc", "own_bridge"):
            self.assertEqual(intruder["tried"][way], "TypeError", way)
        alive = r.wait("app_alive")[0]["data"]
        self.assertTrue(alive["focused"])
        self.assertTrue(shell.alive())
        # The frame's own navigation to another outside page stays in the frame.
        moved = r.wait("frame_moved")[0]["data"]
        self.assertFalse(moved["top"])
        self.assertEqual(self.desktop.opened_urls(), [])

    def test_page_outside_the_server_url_is_not_heard(self):
        shell = self.start("away.html")
        away = self.server.reports.wait("away", timeout=20)[0]["data"]
        self.assertEqual(away["bridge"], "object")
        self.assertFalse(away["answered"])
        self.assertTrue(shell.alive())


class FrameWithoutDesktopSchemaTest(unittest.TestCase):
    def test_all_three_buttons_on_the_right(self):
        desktop = Desktop(no_wm_schema=True)
        server = AppServer()
        shell = Shell(desktop, server.url("bridge.html"))
        try:
            frame = server.reports.wait("bridge")[0]["data"]["frame"]
            self.assertEqual(frame, {"bar": 36, "left": [], "right": ["minimize", "maximize", "close"]})
        finally:
            shell.close()
            server.close()
            desktop.close()


if __name__ == "__main__":
    unittest.main()
