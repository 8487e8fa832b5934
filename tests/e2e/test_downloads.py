"""Downloads of the app's file links end to end: the real window, a real file server,
the Downloads folder, and a stand-in file manager on the session bus."""
import gzip
import os
import random
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, FileManager, Shell  # noqa: E402
from notification_server import NotificationServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class DownloadsTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        # Failed downloads are told here (and no notification server of the machine's is
        # started on the test's bus).
        self.notifications = NotificationServer(self.desktop)
        self.addCleanup(self.notifications.close)
        self.file_manager = FileManager(self, self.desktop)
        self.server = AppServer()
        self.addCleanup(self.server.close)
        # The app lives under a path, so its file links are below that path.
        self.server.app.routes["/downloads/api/files/7/report.txt"] = (200, "text/plain", b"quarterly numbers\n")
        self.shell = Shell(self.desktop, self.server.url("downloads"))
        self.addCleanup(self.shell.close)
        self.server.reports.wait("ready")
        self.folder = os.path.join(self.desktop.env["HOME"], "Downloads")

    def shown(self):
        return self.file_manager.shown()

    def test_file_links_download_into_free_names_and_are_shown(self):
        link = self.server.url("downloads/api/files/7/report.txt")
        for n in (1, 2):
            self.server.run("location.href = %r" % link)
            self.desktop.wait_until(lambda: len(self.shown()) >= n, timeout=20, message="download %d shown" % n)
        first, second = os.path.join(self.folder, "report.txt"), os.path.join(self.folder, "report (1).txt")
        self.assertEqual(self.shown(), [first, second])
        for path in (first, second):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"quarterly numbers\n")
        # The page stayed where it was and was not reloaded.
        self.assertEqual(len(self.server.reports.of("loaded")), 1)
        self.assertEqual(self.server.app.requests.count("/downloads/api/files/7/report.txt"), 2)

    def download(self, path, body, headers=None):
        """Serves `body` at the file link `path` (below the app) and has the page follow it."""
        route = "/downloads/api/files/" + path
        self.server.app.routes[route] = (200, "application/octet-stream", body, headers or {})
        self.server.run("location.href = %r" % self.server.url("downloads/api/files/" + path))
        return route

    def told_cut_short(self, count):
        """The names of the downloads told as cut short, in order, once `count` are told."""
        self.desktop.wait_until(lambda: len(self.notifications.notifies()) >= count, message="failures told")
        names = []
        for note in self.notifications.notifies():
            body = note["body"]
            self.assertTrue(body.endswith(" wurde nicht gespeichert. Die \u00dcbertragung brach vorzeitig ab."), body)
            names.append(body[1:body.index("\u201c")])
        return names

    def wait_shown(self, path):
        self.desktop.wait_until(lambda: path in self.shown(), timeout=20, message="%s shown" % path)

    def test_cut_off_download_is_a_failed_one(self):
        # The server promises 100,000 bytes, sends 1,000 and closes: WebKit reports this as finished.
        route = self.download("8/cut.bin", b"c" * 1000, {"Content-Length": "100000"})
        self.desktop.wait_until(lambda: route in self.server.app.requests, message="cut-off answer served")
        # Whole downloads after it, also ones whose length says nothing about the file: once
        # they are shown, the cut-off one (served in full before they were asked for) has ended.
        whole = [
            ("whole.bin", b"w" * 1000, {}),
            ("unannounced.bin", b"u" * 1000, {"Content-Length": None}),  # ends when the connection closes
            # announced: the 22 bytes sent; written: the 2 bytes they decode to
            ("coded.txt", gzip.compress(b"ab", mtime=0), {"Content-Encoding": "gzip"}),
        ]
        for name, body, headers in whole:
            self.download("8/" + name, body, headers)
            self.wait_shown(os.path.join(self.folder, name))
        self.assertEqual(self.shown(), [os.path.join(self.folder, name) for name, _, _ in whole])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(name for name, _, _ in whole))
        with open(os.path.join(self.folder, "unannounced.bin"), "rb") as f:
            self.assertEqual(f.read(), b"u" * 1000)
        with open(os.path.join(self.folder, "coded.txt"), "rb") as f:
            self.assertEqual(f.read(), b"ab")
        self.assertEqual(self.told_cut_short(1), ["cut.bin"])
        self.assertIn('vantel: the download of "cut.bin" into "%s" failed: the server sent less than it announced'
                      % self.folder, self.shell.stderr())
        self.assertTrue(self.shell.alive())

    def test_cut_off_coded_download_is_a_failed_one(self):
        # The file holds what the engine decoded, so its size says nothing about the
        # announced (encoded) length: the bytes as sent must be counted.
        text = b"".join(b"line %d of the report\n" % n for n in range(3000))  # compresses well
        noise = random.Random(7).randbytes(30000)  # does not
        cut = [
            ("text.gz.txt", gzip.compress(text, mtime=0), "gzip", 3),
            ("noise.gz.bin", gzip.compress(noise, mtime=0), "gzip", 3),
            ("unknown.bin", noise, "x-vantel-test", 100),
        ]
        # The page's session cookie (out of its scripts' reach) must reach every request.
        self.server.app.routes["/downloads/login"] = (200, "text/plain", b"in",
                                                       {"Set-Cookie": "session=s3cret; HttpOnly; Path=/"})
        self.server.run("fetch('/downloads/login').then(() => report('logged_in'))")
        self.server.reports.wait("logged_in")
        routes = []
        for name, body, coding, part in cut:
            # Announced: the whole coded body; sent: a third of it, or 1 %.
            route = self.download("12/" + name, body[:len(body) // part],
                                  {"Content-Encoding": coding, "Content-Length": str(len(body))})
            self.desktop.wait_until(lambda: route in self.server.app.requests, message=name + " served")
            routes.append(route)
        whole = [
            ("text.txt", gzip.compress(text, mtime=0), "gzip", text),
            ("unknown-whole.bin", noise, "x-vantel-test", noise),
        ]
        for name, body, coding, _ in whole:
            self.download("12/" + name, body, {"Content-Encoding": coding})
            self.wait_shown(os.path.join(self.folder, name))
        # Nothing is left of the cut-off ones (no file, no partial file), and only the whole
        # ones were shown.
        kept = sorted(name for name, _, _, _ in whole)
        self.desktop.wait_until(lambda: sorted(os.listdir(self.folder)) == kept, message="only whole files kept")
        time.sleep(0.5)  # a late one would come now
        self.assertEqual(sorted(os.listdir(self.folder)), kept)
        self.assertEqual(self.shown(), [os.path.join(self.folder, name) for name, _, _, _ in whole])
        for name, _, _, content in whole:
            with open(os.path.join(self.folder, name), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual(sorted(self.told_cut_short(len(cut))), sorted(name for name, _, _, _ in cut))
        for route in routes:
            cookies = [c for path, c in self.server.app.cookies if path == route]
            self.assertTrue(cookies, route)
            self.assertEqual(set(cookies), {"session=s3cret"}, route)
        self.assertTrue(self.shell.alive())

    def test_dangling_link_in_the_folder_keeps_its_name(self):
        os.makedirs(self.folder)
        taken = os.path.join(self.folder, "report.txt")
        os.symlink(os.path.join(self.desktop.tmp, "nothing-here"), taken)
        self.server.run("location.href = %r" % self.server.url("downloads/api/files/7/report.txt"))
        numbered = os.path.join(self.folder, "report (1).txt")
        self.wait_shown(numbered)
        self.assertEqual(self.shown(), [numbered])
        self.assertEqual(os.readlink(taken), os.path.join(self.desktop.tmp, "nothing-here"))
        with open(numbered, "rb") as f:
            self.assertEqual(f.read(), b"quarterly numbers\n")

    def test_a_link_at_the_partial_name_is_not_written_through(self):
        # The writer fills "<name>.wkdownload" first: a link planted there must neither be
        # followed nor taken away; the download gets a name whose both paths are free.
        os.makedirs(self.folder)
        outside = os.path.join(self.desktop.tmp, "precious.txt")
        with open(outside, "w") as f:
            f.write("keep me\n")
        planted = os.path.join(self.folder, "victim.txt.wkdownload")
        os.symlink(outside, planted)
        self.download("10/victim.txt", b"from the server\n")
        numbered = os.path.join(self.folder, "victim (1).txt")
        self.desktop.wait_until(self.shown, timeout=20, message="the download shown")
        with open(outside) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.assertEqual(os.readlink(planted), outside)
        self.assertEqual(self.shown(), [numbered])
        with open(numbered, "rb") as f:
            self.assertEqual(f.read(), b"from the server\n")
        self.assertEqual(sorted(os.listdir(self.folder)), ["victim (1).txt", "victim.txt.wkdownload"])

    def test_overlapping_downloads_of_one_link_are_each_shown(self):
        # Both requests are held until both have arrived, so the downloads overlap.
        route = "/downloads/api/files/11/same.txt"
        gate = threading.Event()
        self.server.app.gates[route] = gate
        link = self.server.url(route[1:])
        self.server.app.routes[route] = (200, "text/plain", b"same file\n")
        for n in (1, 2):
            self.server.run("location.href = %r" % link)
            self.desktop.wait_until(lambda: self.server.app.requests.count(route) == n, message="request %d made" % n)
        gate.set()
        names = [os.path.join(self.folder, n) for n in ("same.txt", "same (1).txt")]
        self.desktop.wait_until(lambda: len(self.shown()) >= 2, timeout=20, message="both downloads shown")
        time.sleep(0.5)  # a third showing would come now
        self.assertEqual(sorted(self.shown()), sorted(names))
        self.assertEqual(sorted(os.listdir(self.folder)), ["same (1).txt", "same.txt"])
        for path in names:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"same file\n")

    def test_overlong_name_is_shortened_keeping_its_extension(self):
        # 305 bytes of UTF-8, the letters after the first two bytes each: the cut must not split one.
        name = "x" + "\u00e9" * 150 + ".txt"
        self.assertEqual(len(name.encode()), 305)
        for n in (1, 2):
            self.download("9/" + urllib.parse.quote(name), b"long name\n")
            self.desktop.wait_until(lambda: len(self.shown()) >= n, timeout=20, message="long name %d shown" % n)
        # WebKit writes "<name>.wkdownload" first: 244 of the 255 bytes are left for the name,
        # numbering included; the 240 (and 236) bytes before the ending would end inside a letter.
        first, second = "x" + "\u00e9" * 119 + ".txt", "x" + "\u00e9" * 117 + " (1).txt"
        self.assertEqual(self.shown(), [os.path.join(self.folder, first), os.path.join(self.folder, second)])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted([first, second]))
        for saved in (first, second):
            self.assertLessEqual(len(saved.encode()) + len(".wkdownload"), 255)
            with open(os.path.join(self.folder, saved), "rb") as f:
                self.assertEqual(f.read(), b"long name\n")

    def test_other_downloads_are_refused(self):
        self.server.run("blobDownload()")
        self.server.run("report('blob_done')")
        self.server.reports.wait("blob_done")
        time.sleep(1.5)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "page-made.txt")))
        self.assertEqual(self.shown(), [])
        self.assertTrue(self.shell.alive())



class WithoutFileManagerTest(unittest.TestCase):
    """A desktop whose file manager does not offer FileManager1: the finished download's
    folder is opened with the default handler for folders instead."""

    def test_the_folder_is_opened_instead(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        folders_log = os.path.join(desktop.tmp, "folders.log")
        recorder = os.path.join(desktop.tmp, "record-folder")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % folders_log)
        os.chmod(recorder, 0o755)
        apps = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
        with open(os.path.join(apps, "vantel-test-files.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Files\nExec=%s %%u\nMimeType=inode/directory;\n"
                    % recorder)
        with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
            f.write("inode/directory=vantel-test-files.desktop\n")
        server = AppServer()
        self.addCleanup(server.close)
        server.app.routes["/downloads/api/files/7/report.txt"] = (200, "text/plain", b"quarterly numbers\n")
        shell = Shell(desktop, server.url("downloads"))
        self.addCleanup(shell.close)
        server.reports.wait("ready")
        server.run("location.href = %r" % server.url("downloads/api/files/7/report.txt"))

        def opened():
            # GIO hands a local folder to the handler as a path or as a file: address.
            try:
                with open(folders_log) as f:
                    return [urllib.parse.unquote(line.strip().removeprefix("file://")) for line in f]
            except FileNotFoundError:
                return []

        folder = os.path.join(desktop.env["HOME"], "Downloads")
        self.assertEqual(desktop.wait_until(opened, timeout=20, message="the folder opened"), [folder])
        with open(os.path.join(folder, "report.txt"), "rb") as f:
            self.assertEqual(f.read(), b"quarterly numbers\n")
        # Only the folder: nothing went to the browser.
        self.assertEqual(desktop.opened_urls(), [])


if __name__ == "__main__":
    unittest.main()
