"""Where the window's navigations go, end to end: the real shell and web view, an app
server and a foreign server on loopback that record every request, and the recording
default browser of the test desktop."""
import os
import shlex
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402


class NavigationTest(unittest.TestCase):
    desktop_class = Desktop  # test_wayland_spine runs the same cases on a Wayland desktop

    @classmethod
    def setUpClass(cls):
        cls.desktop = cls.desktop_class()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.start("navigation")

    def start(self, page, binary=None):
        """A fresh app server and shell on one of its pages (the app lives under a path,
        so its file links are below that path)."""
        self.desktop.clear_opened()
        self.server = AppServer()
        self.addCleanup(self.server.close)
        self.server.app.routes["/navigation/api/files/3/note.txt"] = (200, "text/plain", b"a note\n")
        self.server.app.routes["/navigation/held"] = (200, "text/plain", b"kept")
        self.server.app.routes["/navigation/away"] = (
            302, "text/plain", b"", {"Location": self.server.foreign_origin + "/outside.html?from=redirect"})
        self.page_url = self.server.url(page)
        self.shell = Shell(self.desktop, self.page_url, binary=binary)
        self.addCleanup(self.shell.close)
        ready = self.server.reports.wait("ready")[0]["data"]
        self.rects = ready["rects"]
        self.load_id = ready["id"]

    def foreign(self, name):
        return self.server.foreign_origin + "/outside.html?from=" + name

    def assert_page_stayed(self):
        """The same document still runs in the window, at the app's address."""
        # The page reports every 250 ms; the second report from now was sent after now.
        seen = len(self.server.reports.of("here"))
        here = self.server.reports.wait("here", count=seen + 2)[-1]["data"]
        self.assertEqual(here, {"id": self.load_id, "href": self.page_url})
        self.assertEqual(len(self.server.reports.of("loaded")), 1)

    def test_top_frame_navigations_to_outside_reach_only_the_browser(self):
        ways = [
            ("link click", lambda: self.desktop.click(*self.rects["out"]), self.foreign("link")),
            ("form post by click", lambda: self.desktop.click(*self.rects["send"]), self.foreign("post")),
            ("form.submit()", lambda: self.server.run("postForm(%r)" % self.foreign("submit")),
             self.foreign("submit")),
            ("get form.submit()", lambda: self.server.run("postForm(%r, 'get')" % self.foreign("get")),
             self.server.foreign_origin + "/outside.html?token=one-time-secret"),
            ("location.assign", lambda: self.server.run("location.assign(%r)" % self.foreign("assign")),
             self.foreign("assign")),
            ("location.href", lambda: self.server.run("location.href = %r" % self.foreign("href")),
             self.foreign("href")),
            ("location.replace", lambda: self.server.run("location.replace(%r)" % self.foreign("replace")),
             self.foreign("replace")),
            ("script click on a link", lambda: self.server.run("clickLink(%r)" % self.foreign("script-click")),
             self.foreign("script-click")),
            ("link with a fragment", lambda: self.server.run("clickLink(%r)" % (self.foreign("part") + "#p2")),
             self.foreign("part") + "#p2"),
            ("the app's frame moves the top", lambda: self.server.run(
                "document.getElementById('child').contentWindow.eval(%r)"
                % ("top.location.href = %r" % self.foreign("from-frame"))), self.foreign("from-frame")),
        ]
        opened = []
        for name, act, url in ways:
            with self.subTest(name):
                act()
                opened.append(url)
                self.assertEqual(self.desktop.wait_opened(len(opened))[-1], url)
                self.assert_page_stayed()
        self.assertEqual(self.desktop.opened_urls(), opened)
        # Nothing of it reached the outside server: no form fields, no one-time links used up.
        self.assertEqual(self.server.foreign.requests, [])
        self.assertEqual(self.server.reports.of("outside_loaded"), [])
        # The app's own pages still load in the window.
        self.server.run("location.assign(%r)" % self.server.url("navigation?again"))
        self.server.reports.wait("loaded", count=2)
        self.assertEqual(self.desktop.opened_urls(), opened)

    def test_page_listeners_cannot_hide_top_frame_navigations(self):
        # Each trick is made by the page's first script, before any other of its own; the
        # shell still hears every navigation of the top frame before the web view sends it.
        ways = [
            ("location.href", lambda: self.server.run("location.href = %r" % self.foreign("trick-href")), "trick-href"),
            ("link click", lambda: self.desktop.click(*self.rects["out"]), "link"),
            ("form post by click", lambda: self.desktop.click(*self.rects["send"]), "post"),
        ]
        for trick in ("capture", "handler", "redefine", "hook"):
            # A page of its own on a server of its own: a page's pending command request
            # would take the next page's first command.
            self.shell.close()
            self.server.close()
            self.start("navigation?trick=" + trick)
            for name, act, where in ways:
                with self.subTest(trick=trick, way=name):
                    seen = len(self.desktop.opened_urls())
                    act()
                    self.assertEqual(self.desktop.wait_opened(seen + 1)[-1], self.foreign(where))
                    self.assertEqual(self.server.foreign.requests, [])
                    self.assert_page_stayed()
            self.assertEqual(self.server.reports.of("outside_loaded"), [])

    def read_only_home_launcher(self):
        """A program that starts the shell with its home (config, data and cache folders)
        mounted read-only, in a mount namespace of its own."""
        path = os.path.join(self.desktop.tmp, "read-only-home")
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec unshare --mount --propagation private sh -c '
                    '\'mount --bind -o ro "$HOME" "$HOME" && exec "$0"\' %s\n' % shlex.quote(VANTEL))
        os.chmod(path, 0o755)
        return path

    def test_links_send_no_pings(self):
        # Hyperlink auditing would post to the ping address on every click, whether the
        # navigation then stays in the page or is handed to the browser, and from the
        # page's first script on; also where the shell's cache folder cannot be written.
        for home, launcher in (("writable", None), ("read-only", self.read_only_home_launcher())):
            with self.subTest(home=home):
                if launcher and subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
                    self.skipTest("a mount namespace needs root here")
                self.shell.close()
                self.server.close()
                self.start("navigation?ping-first", binary=launcher)
                self.desktop.clear_opened()
                self.desktop.click(*self.rects["ping-here"])
                self.page_url += "#pinged"
                self.assert_page_stayed()
                self.desktop.click(*self.rects["ping-out"])
                self.assertEqual(self.desktop.wait_opened(1), [self.foreign("ping")])
                self.assert_page_stayed()
                self.assertEqual(self.server.foreign.requests, [])
                if launcher:
                    self.assertIn("compiled in a temporary one", self.shell.stderr())

    def test_app_request_in_flight_completes_when_the_page_goes_outside(self):
        gate = self.server.app.gates["/navigation/held"] = threading.Event()
        self.server.run("holdRequest()")
        self.desktop.wait_until(lambda: "/navigation/held" in self.server.app.requests, message="held request")
        self.server.run("location.assign(%r)" % self.foreign("while-busy"))
        self.assertEqual(self.desktop.wait_opened(1), [self.foreign("while-busy")])
        gate.set()
        held = self.server.reports.wait("held")[0]["data"]
        self.assertEqual(held, {"ok": True, "text": "kept"})
        self.assertEqual(self.server.foreign.requests, [])
        self.assert_page_stayed()

    def test_window_open_from_a_click_follows_the_new_window_rule(self):
        def click_opener(button):
            seen = len(self.server.reports.of("opened"))
            self.desktop.click(*self.rects[button])
            # No window is made for the page: window.open answers null.
            got = self.server.reports.wait("opened", count=seen + 1)[-1]["data"]
            self.assertEqual(got, {"id": button, "got": "null"})

        click_opener("open-about")  # about: does nothing
        click_opener("open-out")
        self.assertEqual(self.desktop.wait_opened(1), [self.foreign("open")])
        click_opener("open-file")  # a file link is downloaded
        note = os.path.join(self.desktop.env["HOME"], "Downloads", "note.txt")
        self.desktop.wait_until(lambda: os.path.exists(note), timeout=20, message="note.txt downloaded")
        with open(note, "rb") as f:
            self.assertEqual(f.read(), b"a note\n")
        os.unlink(note)
        self.assertEqual(self.desktop.opened_urls(), [self.foreign("open")])
        self.assertEqual(self.server.foreign.requests, [])
        self.assert_page_stayed()

    def test_only_web_and_mail_addresses_reach_the_desktop(self):
        for link in ("blank-smb", "blank-ssh", "blank-data", "blank-js", "open-smb"):
            self.desktop.click(*self.rects[link])
            self.assert_page_stayed()
        # A mail link afterwards is handed over; by then any of the others would have been too.
        self.desktop.click(*self.rects["blank-mail"])
        self.desktop.wait_opened(1)
        self.assert_page_stayed()
        self.assertEqual(self.desktop.opened_urls(), ["mailto:team@example.com"])

    def test_top_frame_navigations_to_other_schemes_go_to_their_handler_or_nowhere(self):
        # The test desktop has handlers for tel: and meet-app: (and for smb: and ssh:, which
        # must never get anything); none for ftp:, about:, view-source: or the shell's own.
        ways = [
            ("tel: link", lambda: self.desktop.click(*self.rects["top-tel"]), "tel:+4930123456"),
            ("meet-app: link", lambda: self.desktop.click(*self.rects["top-meet"]), "meet-app:join?id=7"),
            ("ftp: link", lambda: self.desktop.click(*self.rects["top-ftp"]), None),
            ("smb: link", lambda: self.desktop.click(*self.rects["top-smb"]), None),
            ("ssh: link", lambda: self.desktop.click(*self.rects["top-ssh"]), None),
            ("about:blank link", lambda: self.desktop.click(*self.rects["top-blank"]), None),
            ("view-source: link", lambda: self.desktop.click(*self.rects["top-source"]), None),
            ("the shell's scheme", lambda: self.desktop.click(*self.rects["top-own"]), None),
            ("location to tel:", lambda: self.server.run("location.href = 'tel:+4940999'"), "tel:+4940999"),
            ("location to about:blank", lambda: self.server.run("location.href = 'about:blank'"), None),
            ("location to view-source:", lambda: self.server.run("location.href = 'view-source:' + location.href"),
             None),
            ("the frame moves the top to ftp:", lambda: self.server.run(
                "document.getElementById('child').contentWindow.eval(%r)" % "top.location.href = 'ftp://x.example/'"),
             None),
            ("the frame moves the top to tel:", lambda: self.server.run(
                "document.getElementById('child').contentWindow.eval(%r)" % "top.location.href = 'tel:+4955'"),
             "tel:+4955"),
        ]
        opened = []
        for name, act, url in ways:
            with self.subTest(name):
                act()
                if url:
                    opened.append(url)
                    self.assertEqual(self.desktop.wait_opened(len(opened))[-1], url)
                self.assert_page_stayed()
                self.assertEqual(self.desktop.opened_urls(), opened)
        self.assertEqual(self.server.foreign.requests, [])
        # The page's own request in flight is not stopped by such a navigation.
        gate = self.server.app.gates["/navigation/held"] = threading.Event()
        self.server.run("holdRequest()")
        self.desktop.wait_until(lambda: "/navigation/held" in self.server.app.requests, message="held request")
        self.server.run("location.href = 'view-source:' + location.href")
        self.server.run("report('after')")
        self.server.reports.wait("after")
        gate.set()
        self.assertEqual(self.server.reports.wait("held")[0]["data"], {"ok": True, "text": "kept"})
        self.assert_page_stayed()

    def test_frames_keep_their_own_navigations(self):
        self.server.reports.wait("child_ready")
        # The top page starts a navigation that its own listener calls off: nothing happens.
        self.server.run("location.assign(%r)" % self.foreign("called-off"))
        self.assert_page_stayed()
        # The app's own frame posts a form to the outside server, then goes to the address
        # the top page called off, then the top page moves that frame on.
        self.server.run("toChild({ post: %r })" % self.foreign("frame-post"))
        self.desktop.wait_until(lambda: "/outside.html" in self.server.foreign.requests, message="frame's post")
        self.server.run("toChild({ go: %r })" % self.foreign("called-off"))
        self.server.reports.wait("outside_loaded")
        self.server.run("document.getElementById('child').contentWindow.location.href = %r"
                        % self.foreign("frame-moved"))
        loaded = self.server.reports.wait("outside_loaded", count=2)
        self.assertEqual([r["data"] for r in loaded], [
            {"href": self.foreign("called-off"), "top": False},
            {"href": self.foreign("frame-moved"), "top": False},
        ])
        self.assertEqual(self.server.foreign.requests.count("/outside.html"), 3)
        self.assert_page_stayed()
        self.assertEqual(self.desktop.opened_urls(), [])

    def test_redirect_to_outside_is_stopped_at_its_response(self):
        self.server.run("location.assign(%r)" % self.server.url("navigation/away"))
        self.assertEqual(self.desktop.wait_opened(1), [self.foreign("redirect")])
        self.assert_page_stayed()
        self.assertEqual(self.server.reports.of("outside_loaded"), [])


if __name__ == "__main__":
    unittest.main()
