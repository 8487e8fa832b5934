"""Downloads of the app's file links end to end: the real window, a real file server,
the Downloads folder, and a stand-in file manager on the session bus."""
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class DownloadsTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.shown_log = os.path.join(self.desktop.tmp, "shown.log")
        fm = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "file_manager.py"), self.shown_log],
                              env=self.desktop.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (fm.terminate(), fm.wait()))
        self.assertEqual(fm.stdout.readline().strip(), "ready")
        self.server = AppServer()
        self.addCleanup(self.server.close)
        # The app lives under a path, so its file links are below that path.
        self.server.app.routes["/downloads/api/files/7/report.txt"] = (200, "text/plain", b"quarterly numbers\n")
        self.shell = Shell(self.desktop, self.server.url("downloads"))
        self.addCleanup(self.shell.close)
        self.server.reports.wait("ready")
        self.folder = os.path.join(self.desktop.env["HOME"], "Downloads")

    def shown(self):
        try:
            with open(self.shown_log) as f:
                return [urllib.parse.unquote(line.strip()[len("file://"):]) for line in f]
        except FileNotFoundError:
            return []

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

    def test_other_downloads_are_refused(self):
        self.server.run("blobDownload()")
        self.server.run("report('blob_done')")
        self.server.reports.wait("blob_done")
        time.sleep(1.5)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "page-made.txt")))
        self.assertEqual(self.shown(), [])
        self.assertTrue(self.shell.alive())


if __name__ == "__main__":
    unittest.main()
