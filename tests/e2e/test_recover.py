"""The window while the app's page is not there, on X11 under openbox: the server behind a
TCP gate that refuses connections while closed or answers as told, the web process killed
or looping, and the tray's quit while the engine's print dialog is open. Pages that wait,
work, allocate or loop, and Ctrl+Q in each state: test_busy_pages.py."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop  # noqa: E402
from recover_session import CLOSE, PAGE_SIZE, TRY_AGAIN, RecoverSession, print_dialog  # noqa: E402

# A closed gate from the start, opened at this many seconds: the timeline of one outage.
OPEN_AT = 7.0
# The longest a try can wait after the gate opened at OPEN_AT: the wait after the failure
# just before (8 s with its 20 % spread), with room for a loaded machine.
BACK_WITHIN = OPEN_AT + 8 * 1.2 + 5


class ServerDownTest(unittest.TestCase):
    def test_closed_at_start_the_page_comes_back_by_itself_and_the_bridge_answers(self):
        s = RecoverSession(self, gate_open=False)
        s.wait_own_page()
        s.screenshot("x11-own-page.png")
        time.sleep(max(0.0, s.started + OPEN_AT - time.monotonic()))
        s.gate.open()
        opened = s.gate.opened_at[0] - s.started
        back = s.ready()["at"] - s.started
        failures = [(round(t - s.started, 2), wait) for t, wait in s.lines.failures()]
        # The timeline, for the record: each failed try and the wait it announced.
        print("\noutage timeline (s after start): gate closed at 0, opened at %.2f; failed tries %r; "
              "the app's page back at %.2f" % (opened, failures, back), file=sys.stderr)
        self.assertLess(back, BACK_WITHIN)
        self.assertGreaterEqual(len(failures), 3)
        # The waits grew: about 1, 2, 4 s.
        waits = [w for _, w in failures]
        for first, then in zip(waits, waits[1:]):
            self.assertGreater(then, first)
        self.assertTrue(s.bridge_answers())
        # The app's page is there: no more tries.
        count = len(s.lines.failures())
        time.sleep(3)
        self.assertEqual(len(s.lines.failures()), count)

    def test_the_shell_page_moves_closes_and_tries_again(self):
        s = RecoverSession(self, gate_open=False)
        s.wait_own_page()
        win = s.window()
        time.sleep(0.3)

        # A drag on the strip moves the window by the mouse's way.
        x0, y0, w, _ = s.desktop.geometry(win)
        border = (w - 1280) // 2 if w >= 1280 else 0
        s.desktop.xdotool("mousemove", "--sync", "--window", win, str(400 + border), str(18 + border))
        s.desktop.xdotool("mousedown", "1")
        for _ in range(10):
            s.desktop.xdotool("mousemove_relative", "--sync", "12", "7")
            time.sleep(0.03)
        s.desktop.xdotool("mouseup", "1")
        s.desktop.wait_until(lambda: s.desktop.geometry(win)[:2] != (x0, y0), message="the window to move")
        time.sleep(0.3)
        self.assertEqual(s.desktop.geometry(win)[:2], (x0 + 120, y0 + 70))

        # Its close button: without a tray the window is minimized (it could not come back hidden).
        s.click(CLOSE)
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="the window to go")
        # Shown again, it tries at once.
        before = len(s.lines.failures())
        s.desktop.xdotool("windowactivate", win)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window back")
        time.sleep(0.5)  # the window manager places it again
        s.lines.wait("cannot load", count=before + 1, timeout=5)

        # "Try again", once the next automatic try is seconds away, tries at once.
        s.desktop.wait_until(lambda: s.lines.failures()[-1][1] >= 6, timeout=60, message="a long wait")
        last, wait = s.lines.failures()[-1]
        s.wait_own_page()
        count = len(s.lines.failures())
        clicked = time.monotonic()
        s.click(TRY_AGAIN)
        tried, _ = s.lines.wait("cannot load", count=count + 1, timeout=5)[-1]
        self.assertLess(tried - clicked, 3)
        self.assertLess(tried, last + wait * 0.8)

        # Enter is the button too; with the gate open it brings the app's page back.
        last, wait = s.lines.failures()[-1]
        s.gate.open()
        time.sleep(1.6)  # the button takes a moment after each try
        s.desktop.key("Return")
        back = s.ready(timeout=10)["at"]
        self.assertLess(back, last + wait * 0.8)
        self.assertTrue(s.bridge_answers())

    def test_the_shell_page_has_the_layouts_buttons_and_the_double_click_rule(self):
        layout = {"button-layout": "close,minimize:maximize", "action-double-click-titlebar": "toggle-maximize"}
        s = RecoverSession(self, desktop=Desktop(window_manager=True, wm_preferences=layout), gate_open=False)
        s.wait_own_page()
        win = s.window()
        time.sleep(0.3)

        def at(x, y):
            """A click at a window point, the page's own edge counted."""
            _, _, w, _ = s.desktop.geometry(win)
            border = (w - PAGE_SIZE[0]) // 2 if w >= PAGE_SIZE[0] else 0
            s.desktop.xdotool("mousemove", "--window", win, str(x + border), str(y + border))
            time.sleep(0.2)

        def maximized():
            return s.desktop.geometry(win)[2] >= 1590

        # close and minimize on the left, maximize on the right, 36 points each.
        at(PAGE_SIZE[0] - 18, 18)
        s.desktop.xdotool("click", "1")
        s.desktop.wait_until(maximized, message="maximized by its button")
        # A double click on the strip: the desktop's rule (toggle-maximize) takes it back.
        s.desktop.xdotool("mousemove", "--window", win, "600", "18")
        time.sleep(0.2)
        s.desktop.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        s.desktop.wait_until(lambda: not maximized(), message="unmaximized by a double click")
        time.sleep(0.3)
        at(36 + 18, 18)
        s.desktop.xdotool("click", "1")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="minimized by its button")

    def test_hidden_start_while_closed_loads_when_opened_and_ticks(self):
        s = RecoverSession(self, gate_open=False, hidden=True)
        s.lines.wait("cannot load", count=2)
        self.assertFalse(s.desktop.shell_window_visible())
        s.gate.open()
        ready = s.ready(timeout=30)
        self.assertTrue(ready["data"]["hidden"])
        tick = s.server.reports.wait("tick", timeout=45)[0]
        self.assertIsNone(tick["data"]["detail"])

    def test_a_reload_while_closed_comes_back_when_opened(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        s.gate.close()
        s.server.run("location.reload()")
        s.lines.wait("cannot load", timeout=20)
        s.wait_own_page()
        s.gate.open()
        s.ready(count=2, timeout=BACK_WITHIN)
        self.assertTrue(s.bridge_answers())


def shown_words(s, pattern, timeout=60):
    """Waits for the shell to show its page with a headline matching the pattern, and for
    the page to be drawn."""
    s.lines.wait("vantel: the shell's page: " + pattern, timeout=timeout)
    s.wait_own_page()


class ServerAnswersTest(unittest.TestCase):
    """The server is there but is not the app: error statuses, an empty page, a redirect
    away, a connection taken and never answered, a certificate nobody signed."""

    def test_a_deploy_down_then_503_then_up_comes_back_by_itself(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        # Down: the page reloads into a refused connection.
        s.gate.close()
        down = time.monotonic()
        s.server.run("location.reload()")
        s.lines.wait("cannot load", timeout=20)
        time.sleep(max(0.0, down + 5 - time.monotonic()))
        # Up behind the proxy, which answers 503 for 20 s.
        s.gate.answer("status", 503)
        s.gate.open()
        errors_from = time.monotonic()
        shown_words(s, r"Der Server meldet einen Fehler \(503\)", timeout=30)
        s.screenshot("x11-own-page-503.png")
        time.sleep(max(0.0, errors_from + 20 - time.monotonic()))
        s.gate.answer("forward")
        up = time.monotonic()
        back = s.ready(count=2, timeout=60)["at"]
        failures = [(round(t - down, 2), wait) for t, wait in s.lines.failures()]
        pages = [(round(t - down, 2), words) for t, words in s.lines.own_pages()]
        print("\ndeploy timeline (s after the server went down): 503 from %.2f, OK from %.2f; failed tries %r; "
              "the shell's page %r; the app's page back at %.2f"
              % (errors_from - down, up - down, failures, pages, back - down), file=sys.stderr)
        # 503s were tried again, not taken for the app; the app is back within the wait announced last.
        self.assertGreaterEqual(len(s.gate.answers("status")), 2)
        last, wait = [f for f in s.lines.failures() if f[0] < up][-1]
        self.assertLess(back, max(up, last + wait) + 5)
        self.assertTrue(s.bridge_answers())
        count = len(s.lines.failures())
        time.sleep(3)
        self.assertEqual(len(s.lines.failures()), count)

    def test_a_crash_reload_that_meets_a_503_goes_on_until_the_app_is_back(self):
        s = RecoverSession(self, page="recover.html?room=7")
        s.ready()
        s.sync()
        s.gate.answer("status", 503)
        os.kill(s.web_process(), signal.SIGKILL)
        s.lines.wait("web process ended", timeout=20)
        shown_words(s, r"Der Server meldet einen Fehler \(503\)", timeout=30)
        # Still trying while it answers 503.
        s.desktop.wait_until(lambda: len(s.gate.answers("status")) >= 3, timeout=30, message="three tries")
        s.gate.answer("forward")
        again = s.ready(count=2, timeout=30)
        # The address the page had, with what the app keeps under it.
        self.assertTrue(again["data"]["at"].endswith("/recover.html?room=7"), again["data"]["at"])
        self.assertTrue(s.bridge_answers())

    def test_errors_and_an_empty_page_at_start_are_outages(self):
        for answer, words in ((("status", 502), r"Der Server meldet einen Fehler \(502\)"),
                              (("status", 429), r"Der Server meldet einen Fehler \(429\)"),
                              (("empty",), "Der Server hat eine leere Seite geschickt"),
                              (("empty-chunked",), "Der Server hat eine leere Seite geschickt")):
            with self.subTest(answer=answer):
                s = RecoverSession(self, answer=answer)
                shown_words(s, words)
                s.desktop.wait_until(lambda: len(s.gate.answered) >= 2, timeout=20, message="a second try")
                s.gate.answer("forward")
                s.ready(timeout=30)
                self.assertTrue(s.bridge_answers())
                s.close()

    def test_a_page_sent_without_a_length_is_the_app(self):
        # HTTP/1.0, the body up to the connection's end: no length said beforehand.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "recover.html"), "rb") as f:
            page = f.read()
        s = RecoverSession(self, page="unsized.html",
                           routes={"/unsized.html": (200, "text/html", page, {"Content-Length": None})})
        s.ready()
        self.assertTrue(s.bridge_answers())
        self.assertEqual(s.lines.own_pages(), [])

    def test_a_load_that_is_never_answered_is_stopped_at_the_bound(self):
        s = RecoverSession(self, answer=("hang",))
        s.lines.wait("vantel: the shell's page: Der Server antwortet nicht", timeout=60)
        taken = s.gate.answered[0][0]
        shown = s.lines.own_pages()[0][0]
        print("\nhanging load: request taken %.2f s after start, the shell's page at %.2f s"
              % (taken - s.started, shown - s.started), file=sys.stderr)
        self.assertGreater(shown - taken, 28)
        self.assertLess(shown - taken, 36)
        s.wait_own_page()
        s.lines.wait("has not committed in 30 s: stopping it")
        # The server answers again: the next try brings the app.
        s.gate.answer("forward")
        s.ready(timeout=40)
        self.assertTrue(s.bridge_answers())

    def test_a_first_load_redirected_outside_shows_the_shell_page_and_tries_again(self):
        s = RecoverSession(self, answer=lambda server: ("redirect", server.foreign_origin + "/login.html?next=app"))
        outside = s.server.foreign_origin + "/login.html?next=app"
        shown_words(s, "Die App hat an eine andere Adresse weitergeleitet")
        self.assertIn(outside, s.desktop.wait_opened(1))
        # Tried again as an outage, with the waits.
        s.desktop.wait_until(lambda: len(s.gate.answers("redirect")) >= 2, timeout=20, message="a second try")
        s.gate.answer("forward")
        s.ready(timeout=30)
        self.assertTrue(s.bridge_answers())

    def test_back_after_an_outage_never_shows_the_shell_page(self):
        s = RecoverSession(self, gate_open=False)
        s.wait_own_page()
        s.gate.open()
        s.ready(timeout=BACK_WITHIN)
        s.sync()
        self.assertFalse(s.own_page_shown())
        tries = len(s.lines.failures())
        # The context menu's Back: its first item on the page's empty space.
        win = s.window()
        _, _, w, _ = s.desktop.geometry(win)
        border = (w - PAGE_SIZE[0]) // 2 if w >= PAGE_SIZE[0] else 0
        s.desktop.xdotool("mousemove", "--window", win, str(300 + border), str(600 + border))
        time.sleep(0.2)
        s.desktop.xdotool("click", "3")
        time.sleep(0.8)
        s.desktop.key("Down")
        s.desktop.key("Return")
        time.sleep(3)
        self.assertFalse(s.own_page_shown())
        s.sync()  # the app's page is still the one running
        s.server.run("history.back()")
        time.sleep(3)
        self.assertFalse(s.own_page_shown())
        s.sync()
        s.server.run("history.go(-1)")
        time.sleep(2)
        self.assertFalse(s.own_page_shown())
        self.assertTrue(s.bridge_answers())
        self.assertEqual(len(s.lines.failures()), tries)

    def test_an_untrusted_certificate_is_said_and_tried_only_when_asked(self):
        s = RecoverSession(self, tls=True)
        shown_words(s, "Dem Zertifikat des Servers wird nicht vertraut")
        s.screenshot("x11-own-page-certificate.png")
        self.assertIn("trying again on the user's word", s.shell.stderr())
        # No loop: nothing knocks while nobody asks.
        time.sleep(1)
        knocks = len(s.gate.handshakes)
        time.sleep(8)
        self.assertEqual(len(s.gate.handshakes), knocks)
        s.click(TRY_AGAIN)
        s.desktop.wait_until(lambda: len(s.gate.handshakes) > knocks, timeout=5, message="a try on the button")
        time.sleep(2)
        s.wait_own_page()
        # Never let through: the app's page never ran.
        self.assertEqual(s.server.reports.of("ready"), [])

    def test_the_shell_page_in_english(self):
        s = RecoverSession(self, gate_open=False, env={"LANG": "en_US.UTF-8"})
        shown_words(s, "The server cannot be reached")
        s.screenshot("x11-own-page-english.png")
        self.assertNotIn("Der Server", s.shell.stderr())
        s.gate.open()
        s.ready(timeout=BACK_WITHIN)


class WebProcessTest(unittest.TestCase):
    def test_a_killed_web_process_reloads_at_most_three_times(self):
        s = RecoverSession(self)
        s.ready()
        killed = s.web_process()
        os.kill(killed, signal.SIGKILL)
        s.ready(count=2, timeout=30)
        self.assertIn("web process ended (crashed)", s.shell.stderr())
        self.assertTrue(s.bridge_answers())

        # Four more in a row: two more reloads, then the shell's own page, twice.
        for n in range(3, 7):
            killed = s.web_process(other_than=killed)
            os.kill(killed, signal.SIGKILL)
            if n <= 4:
                s.ready(count=n, timeout=30)
            else:
                s.lines.wait("not loading the page again by itself", count=n - 4, timeout=30)
                s.wait_own_page()
                s.screenshot("x11-own-page-stopped.png")
        self.assertEqual(len(s.server.reports.of("ready")), 4)  # the first load and three reloads
        self.assertEqual(len(s.lines.matching("web process ended")), 5)
        self.assertTrue(s.shell.alive())

        # The user's "Try again" still brings it back.
        s.click(TRY_AGAIN)
        s.ready(count=5, timeout=30)
        self.assertTrue(s.bridge_answers())

    def test_a_page_that_loops_forever_is_back_within_a_minute(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        s.server.run("report('looping'); for (;;) {}")
        looping = s.server.reports.wait("looping")[0]["at"]
        # Nobody touches the window: the shell's own probe finds the hang.
        back = s.ready(count=2, timeout=60)["at"]
        self.assertLess(back - looping, 60)
        self.assertIn("has not answered", s.shell.stderr())
        self.assertTrue(s.bridge_answers())


BOT_STATE = ("vantelDesktop.state({bots: [{id: 'b1', name: 'Beta', color: '#112233', unread: true, running: false}],"
             " badge: 3, notifications: true, tray: true, show_badge: true}); report('stated')")


def tray_labels(item):
    return [e.get("label", "") for e in item.menu()]


class TrayTest(unittest.TestCase):
    def test_the_tray_keeps_the_last_state_and_quits_while_the_page_is_away(self):
        s = RecoverSession(self, tray=True)
        s.ready()
        s.sync()
        s.server.run(BOT_STATE)
        s.server.reports.wait("stated")
        item = s.tray_item()
        s.desktop.wait_until(lambda: any(l.startswith("Beta") for l in tray_labels(item)), message="the bot")
        # The server goes down and the page with it.
        s.gate.close()
        s.server.run("location.reload()")
        s.lines.wait("cannot load", timeout=20)
        s.wait_own_page()
        self.assertTrue(any(l.startswith("Beta") for l in tray_labels(item)))
        self.assertEqual(item.properties().get("XAyatanaLabel"), "3")
        quit_entry = next(e["id"] for e in item.menu() if e.get("label") == "Vantel beenden")
        item.click(quit_entry, wait_reply=False)
        self.assertEqual(s.shell.wait(timeout=10), 0)

    def test_the_trays_quit_ends_the_shell_while_the_print_dialog_is_open(self):
        s = RecoverSession(self, tray=True)
        s.ready()
        item = s.tray_item()
        s.sync()
        s.server.run("report('printing'); window.print()")
        s.server.reports.wait("printing")
        s.desktop.wait_until(lambda: print_dialog(s), timeout=30, message="the print dialog")
        quit_entry = next(e["id"] for e in item.menu() if e.get("label") == "Vantel beenden")
        item.click(quit_entry, wait_reply=False)
        self.assertEqual(s.shell.wait(timeout=5), 0)


if __name__ == "__main__":
    unittest.main()
