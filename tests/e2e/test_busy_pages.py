"""Pages that are busy but not hung, on X11 under openbox: a script dialog or the print
dialog left open and long work keep the page and its draft; a page that allocates without
end meets the memory bound and comes back; Ctrl+Q quits whatever the page is doing."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recover_session import RecoverSession, print_dialog, web_processes  # noqa: E402


class HonestPageTest(unittest.TestCase):
    """A page that waits for its user or works for a while is not hung: its draft stays."""

    def typed_draft(self):
        s = RecoverSession(self, page="draft.html")
        s.ready()
        s.sync()
        s.click((300, 150))
        s.desktop.xdotool("type", "--delay", "20", "Entwurf 1")
        s.server.run("report('typed', draft())")
        self.assertEqual(s.server.reports.wait("typed")[0]["data"], "Entwurf 1")
        return s

    def assert_kept(self, s, report):
        self.assertEqual(report["data"], "Entwurf 1")
        self.assertEqual(len(s.server.reports.of("ready")), 1)  # never loaded again
        self.assertNotIn("has not answered", s.shell.stderr())
        self.assertTrue(s.bridge_answers())

    def test_an_alert_left_open_for_40_s(self):
        s = self.typed_draft()
        s.server.run("report('alerting'); alert('Gleich'); report('answered', draft())")
        s.server.reports.wait("alerting")
        time.sleep(40)
        self.assertEqual(s.server.reports.of("answered"), [])
        s.desktop.key("Return")  # the alert has the keyboard
        self.assert_kept(s, s.server.reports.wait("answered", timeout=10)[0])

    def test_the_print_dialog_left_open_for_40_s(self):
        s = self.typed_draft()
        s.server.run("report('printing'); window.print()")
        s.server.reports.wait("printing")
        dialog = s.desktop.wait_until(lambda: print_dialog(s), timeout=30, message="the print dialog")
        time.sleep(40)
        s.desktop.xdotool("windowactivate", "--sync", dialog.split()[0])
        s.desktop.key("Escape")
        s.desktop.wait_until(lambda: not print_dialog(s), timeout=10, message="the print dialog to close")
        s.server.run("report('printed', draft())")
        self.assert_kept(s, s.server.reports.wait("printed", timeout=10)[0])

    def test_25_s_of_work(self):
        s = self.typed_draft()
        s.server.run("report('working'); busyFor(25000); report('worked', draft())")
        self.assert_kept(s, s.server.reports.wait("worked", timeout=40)[0])


class MemoryBoundTest(unittest.TestCase):
    def test_a_page_that_allocates_without_end_is_ended_and_comes_back(self):
        # A bound of 256 MiB instead of the 2 GiB one: the same rule, reached in seconds. The
        # page stops at 1.5 GiB, far past the bound, so that a shell without one does not
        # take the test machine's memory.
        s = RecoverSession(self, env={"VANTEL_WEB_MEMORY_LIMIT_MIB": "256"})
        s.ready()
        s.sync()
        hog = s.web_process()
        s.server.run("window.hog = []; setInterval(() => hog.length < 192 && hog.push(new Uint8Array(8 << 20).fill(1)),"
                     " 50); report('hogging')")
        s.server.reports.wait("hogging")
        s.lines.wait(r"web process ended \(exceeded its memory limit\)", timeout=60)
        s.ready(count=2, timeout=30)
        self.assertNotIn(hog, [p for p in web_processes(s.shell.proc.pid)])
        self.assertTrue(s.bridge_answers())


class QuitTest(unittest.TestCase):
    """Ctrl+Q quits whatever the page is doing: the window hears it before the web view."""

    def quits_on_ctrl_q(self, s):
        s.click((300, 600))  # the page, away from any control: the window has the focus
        s.desktop.key("ctrl+q")
        self.assertEqual(s.shell.wait(timeout=10), 0)

    def test_on_the_shell_page(self):
        s = RecoverSession(self, gate_open=False)
        s.wait_own_page()
        self.quits_on_ctrl_q(s)

    def test_while_the_first_load_gets_no_answer(self):
        s = RecoverSession(self, held=("/recover.html",))
        s.desktop.wait_until(lambda: "/recover.html" in s.server.app.requests, message="the page asked for")
        time.sleep(1)
        self.quits_on_ctrl_q(s)

    def test_while_the_page_loops(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        s.server.run("report('looping'); for (;;) {}")
        s.server.reports.wait("looping")
        self.quits_on_ctrl_q(s)

    def test_while_an_alert_is_open(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        s.server.run("report('alerting'); alert('Hallo')")
        s.server.reports.wait("alerting")
        time.sleep(1)
        self.quits_on_ctrl_q(s)

    def test_on_a_blank_document_without_the_bridge(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        s.server.run("location.href = URL.createObjectURL(new Blob([''], {type: 'text/html'}))")
        time.sleep(2)
        self.assertTrue(s.shell.alive())
        self.quits_on_ctrl_q(s)

    def test_sigterm_ends_the_shell_while_the_print_dialog_is_open(self):
        s = RecoverSession(self)
        s.ready()
        s.sync()
        s.server.run("report('printing'); window.print()")
        s.server.reports.wait("printing")
        s.desktop.wait_until(lambda: print_dialog(s), timeout=30, message="the print dialog")
        os.kill(s.shell.proc.pid, signal.SIGTERM)
        self.assertEqual(s.shell.wait(timeout=5), 0)


if __name__ == "__main__":
    unittest.main()
