"""Downloads that fail, end to end: the real window, a real file server (one that can
stall), a stand-in notification server and file manager on the session bus, and
Downloads folders that are read-only, without rights or full (small file systems
mounted in a mount namespace of this test's own). A failed download leaves nothing behind, and the user is
told: a desktop notification naming the file and the reason, and a line on stderr."""
import ctypes
import gzip
import os
import random
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AppServer, Desktop, FileManager, Shell  # noqa: E402
from notification_server import NotificationServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STALL_LIMIT = 30  # seconds without a byte before a transfer counts as stalled (download/stall.h)

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_RDONLY = 0x1
MS_REC = 0x4000
MS_PRIVATE = 0x40000
_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def _private_mounts():
    """Moves this process (still one thread: done on import) into a mount namespace of its
    own, so that what the tests mount is seen by them and the programs they start only.
    As root a plain one; otherwise inside a user namespace that maps the user to
    themselves. Returns why not, or None."""
    try:
        if os.geteuid() == 0:
            _check(_libc.unshare(CLONE_NEWNS), "unshare")
        else:
            uid, gid = os.geteuid(), os.getegid()
            _check(_libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
            for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1\n" % (uid, uid)),
                               ("gid_map", "%d %d 1\n" % (gid, gid))):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
        _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "making / private")
    except OSError as e:
        return str(e)
    return None


NO_MOUNTS = _private_mounts()


def mount_tmpfs(folder, size, read_only=False):
    _check(_libc.mount(b"tmpfs", folder.encode(), b"tmpfs", MS_RDONLY if read_only else 0,
                       ("size=%s,mode=0755" % size).encode()), "mounting a tmpfs on " + folder)


def unmount(folder):
    _libc.umount2(folder.encode(), 2)  # MNT_DETACH: the test is over, whatever still holds it


class FailedDownloadsTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.notifications = NotificationServer(self.desktop)
        self.addCleanup(self.notifications.close)
        self.file_manager = FileManager(self, self.desktop)
        self.server = AppServer()
        self.addCleanup(self.server.close)
        # Answers of the test's own making, by path: fn(handler, n) for the n-th request.
        self.answers = {}
        self.asked = {}
        self.release = threading.Event()  # ends every held answer
        self.addCleanup(self.release.set)  # before the server closes (cleanups run last first)
        plain_get = harness._Handler.do_GET

        def get(handler):
            path = urllib.parse.urlparse(handler.path).path
            answer = self.answers.get(path) if handler.server is self.server.app else None
            if answer is None:
                plain_get(handler)
                return
            self.asked[path] = self.asked.get(path, 0) + 1
            handler.server.requests.append(path)
            try:
                answer(handler, self.asked[path])
            except (BrokenPipeError, ConnectionResetError):
                pass  # the shell gave up on it

        harness._Handler.do_GET = get
        self.addCleanup(setattr, harness._Handler, "do_GET", plain_get)
        # The unwritable folders' case has a folder with control characters in its name
        # (the user's settings say where downloads go): the line on stderr must not carry them.
        unwritable = self._testMethodName == "test_folders_that_cannot_be_written"
        folder = "Down\rloads\x1b[2K" if unwritable else "Downloads"
        self.folder = os.path.join(self.desktop.env["HOME"], folder)
        with open(os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/%s"\n' % folder)
        os.makedirs(self.folder)
        self.shell = Shell(self.desktop, self.server.url("downloads"))
        self.addCleanup(self.shell.close)
        self.server.reports.wait("ready")

    # --- what the test sees ---

    def shown(self):
        return self.file_manager.shown()

    def notices(self):
        return [n for n in self.notifications.notifies() if n["hints"].get("category") == "transfer.error"]

    def notice_for(self, name):
        found = [n for n in self.notices() if "\u201e%s\u201c" % name in n["body"]]
        return found[0] if found else None

    def failure_lines(self):
        return [line for line in self.shell.stderr().splitlines() if line.startswith("vantel: the download of ")]

    def wait_failed(self, names, timeout=20):
        self.desktop.wait_until(lambda: all(self.notice_for(n) for n in names), timeout=timeout,
                                message="failures of %s told" % ", ".join(names))

    def assert_told(self, name, reason, line_reason, folder=None):
        """One notification and one stderr line for the file, with the reason; `folder` as
        the line quotes it (when it is not the folder as it is)."""
        notice = self.notice_for(name)
        self.assertIsNotNone(notice, name)
        self.assertEqual(notice["summary"], "Download fehlgeschlagen")
        self.assertIn(reason, notice["body"])
        self.assertEqual(notice["actions"], [])  # nothing to open
        self.assertEqual(notice["replaces_id"], 0)
        want = 'vantel: the download of "%s" into "%s" failed: %s' % (name, folder or self.folder, line_reason)
        self.assertEqual([line for line in self.failure_lines() if line == want], [want], self.shell.stderr())

    # --- what the server does ---

    def link(self, name):
        return self.server.url("downloads/api/files/5/" + urllib.parse.quote(name))

    def route(self, name):
        return "/downloads/api/files/5/" + urllib.parse.quote(name)

    def follow(self, name):
        """Has the page follow the link and waits for its request (a second link followed
        before would take its place)."""
        before = self.asked.get(self.route(name), 0)
        self.server.run("location.href = %r" % self.link(name))
        self.desktop.wait_until(lambda: self.asked.get(self.route(name), 0) > before, timeout=15,
                                message=name + " asked for")

    @staticmethod
    def answer(handler, body, headers, send=None, hold=None):
        """Headers with the body's length, then `send` bytes of it (all by default); then,
        with `hold`, waits for that event without closing."""
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(body)))
        for key, value in headers.items():
            handler.send_header(key, value)
        handler.end_headers()
        handler.wfile.write(body if send is None else body[:send])
        handler.wfile.flush()
        if hold is not None:
            hold.wait(180)

    def serve(self, name, body, headers=None):
        self.answers[self.route(name)] = lambda h, n: self.answer(h, body, headers or {})

    # --- the cases ---

    def test_stalled_transfers_fail_on_their_own_and_hold_up_no_other(self):
        noise = random.Random(3).randbytes(200000)
        coded = gzip.compress(noise, mtime=0)
        gz = {"Content-Encoding": "gzip"}
        release = self.release

        # WebKit's first request gets the whole answer (the shell cancels it once the
        # headers are in); the shell's own one then stalls: after a part of the body, or
        # before the headers.
        def stall_in_body(h, n):
            self.answer(h, coded, gz, None if n == 1 else 1000, None if n == 1 else release)

        def stall_before_headers(h, n):
            if n == 1:
                self.answer(h, coded, gz)
            else:
                release.wait(180)

        # Uncoded: WebKit's own transfer, which stalls after a part of the body.
        def stall_plain(h, n):
            self.answer(h, noise, {}, 1000, release)

        # A slow but steady one: a byte every 4 s, longer in all than the stall limit.
        trickled = gzip.compress(b"slow but steady\n", mtime=0)
        steps = 10

        def trickle(h, n):
            if n == 1:
                self.answer(h, trickled, gz)
                return
            self.answer(h, trickled, gz, 0)
            cut = len(trickled) // steps
            for i in range(steps):
                if release.wait(4):
                    return
                h.wfile.write(trickled[i * cut: len(trickled) if i == steps - 1 else (i + 1) * cut])
                h.wfile.flush()

        self.answers[self.route("stall-body.bin")] = stall_in_body
        self.answers[self.route("stall-headers.bin")] = stall_before_headers
        self.answers[self.route("stall-plain.bin")] = stall_plain
        self.answers[self.route("trickle.txt")] = trickle
        self.serve("healthy.bin", coded, gz)

        started = {}
        for name in ("stall-body.bin", "stall-headers.bin", "stall-plain.bin", "trickle.txt"):
            started[name] = time.monotonic()
            self.follow(name)
            # Coded ones are asked for twice (WebKit, then the shell's own transfer).
            count = 1 if name == "stall-plain.bin" else 2
            self.desktop.wait_until(lambda: self.asked.get(self.route(name), 0) >= count, timeout=15,
                                    message="%s asked for %d times" % (name, count))
        # With the stalled ones holding their connections, a healthy coded download
        # finishes at once.
        asked = time.monotonic()
        self.follow("healthy.bin")
        healthy = os.path.join(self.folder, "healthy.bin")
        self.desktop.wait_until(lambda: healthy in self.shown(), timeout=10, message="the healthy download shown")
        self.assertLess(time.monotonic() - asked, 10)
        with open(healthy, "rb") as f:
            self.assertEqual(f.read(), noise)

        stalled = ("stall-body.bin", "stall-headers.bin", "stall-plain.bin")
        self.wait_failed(stalled, timeout=STALL_LIMIT + 15)
        ended = time.monotonic()
        for name in stalled:
            # Not before the limit; within it and a few seconds more.
            self.assertGreater(ended - started[name], STALL_LIMIT - 1, name)
            self.assertLess(ended - started[name], STALL_LIMIT + 15, name)
            self.assert_told(name, "Der Server hat %d Sekunden lang nichts gesendet." % STALL_LIMIT,
                             "nothing arrived for %d s" % STALL_LIMIT)
        trickle_file = os.path.join(self.folder, "trickle.txt")
        self.desktop.wait_until(lambda: trickle_file in self.shown(), timeout=30, message="the slow download shown")
        with open(trickle_file, "rb") as f:
            self.assertEqual(f.read(), b"slow but steady\n")
        # Nothing is left of the stalled ones, no partial file either.
        self.assertEqual(sorted(os.listdir(self.folder)), ["healthy.bin", "trickle.txt"])
        self.assertEqual(len(self.notices()), 3)
        self.assertTrue(self.shell.alive())

    @unittest.skipIf(NO_MOUNTS, "no mount namespace of the test's own: %s" % NO_MOUNTS)
    def test_folders_that_cannot_be_written(self):
        def no_rights():
            mount_tmpfs(self.folder, "1m")
            if os.geteuid() != 0:
                os.chmod(self.folder, 0o555)
                return lambda: None
            # Root's writes a folder's mode does not stop: the immutable attribute does
            # (EPERM), and stands for a folder the user has no rights in.
            subprocess.run(["chattr", "+i", self.folder], check=True)
            return lambda: subprocess.run(["chattr", "-i", self.folder], check=True)

        def read_only():
            mount_tmpfs(self.folder, "1m", read_only=True)
            return lambda: None

        cases = [
            ("ro", read_only, "Der Ordner ist schreibgesch\u00fctzt.", "the folder is read-only"),
            ("no-rights", no_rights, "Es fehlt die Berechtigung, in den Ordner zu schreiben.",
             "no permission to write into the folder"),
        ]
        quoted = self.folder.replace("\r", "\\r").replace("\x1b", "\\u{1b}")
        for case, make, reason, line_reason in cases:
            with self.subTest(case):
                undo = make()
                try:
                    names = ["plain-%s.txt" % case, "coded-%s.txt" % case]
                    self.serve(names[0], b"plain text\n")
                    self.follow(names[0])
                    self.serve(names[1], gzip.compress(b"coded text\n", mtime=0), {"Content-Encoding": "gzip"})
                    self.follow(names[1])
                    self.wait_failed(names)
                    for name in names:
                        self.assert_told(name, reason, line_reason, quoted)
                    self.assertEqual(os.listdir(self.folder), [])
                finally:
                    undo()
                    unmount(self.folder)
        self.assertNotIn("\r", self.shell.stderr())
        self.assertNotIn("\x1b", self.shell.stderr())
        self.assertEqual(len(self.notices()), 4)
        self.assertEqual(self.shown(), [])

    @unittest.skipIf(NO_MOUNTS, "no mount namespace of the test's own: %s" % NO_MOUNTS)
    def test_a_full_folder(self):
        mount_tmpfs(self.folder, "64k")
        self.addCleanup(unmount, self.folder)
        noise = random.Random(5).randbytes(300000)
        self.serve("big.bin", noise)
        self.serve("big-coded.bin", gzip.compress(noise, mtime=0), {"Content-Encoding": "gzip"})
        self.follow("big.bin")
        self.follow("big-coded.bin")
        self.wait_failed(["big.bin", "big-coded.bin"])
        for name in ("big.bin", "big-coded.bin"):
            self.assert_told(name, "Auf dem Datentr\u00e4ger ist kein Platz mehr frei.", "no space left on the disk")
        self.assertEqual(os.listdir(self.folder), [])
        # The room the failed ones took is free again: a small file still fits.
        self.serve("small.txt", b"fits\n")
        self.follow("small.txt")
        small = os.path.join(self.folder, "small.txt")
        self.desktop.wait_until(lambda: small in self.shown(), timeout=20, message="the small download shown")
        self.assertEqual(os.listdir(self.folder), ["small.txt"])
        self.assertEqual(len(self.notices()), 2)


if __name__ == "__main__":
    unittest.main()
