"""The user stays signed in, end to end on X11: the app server sets a persistent sign-in
cookie and a session cookie, and the shell is quit, killed, or loses its web and network
processes; the app's data and cache folders are the user's alone; cookie stores that are
corrupt or cannot be written. The server records the Cookie header of every request, so
the tests see what the first request for the page carried."""
import hashlib
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import APP_ID, VANTEL, AppServer, Desktop, Shell  # noqa: E402
from recover_session import children_of, proc_cmdline, web_processes  # noqa: E402

PAGE = b"""<!doctype html><meta charset="utf-8"><title>cookies</title>
<script src="/common.js"></script>
<script>
// The session cookie comes with a request of the page's; the page then keeps some local
// storage and an IndexedDB record, so that the engine has written its website data.
(async () => {
  await fetch("/visit");
  localStorage.setItem("visits", String(Number(localStorage.getItem("visits") || 0) + 1));
  await new Promise((done) => {
    const open = indexedDB.open("app", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("things");
    open.onsuccess = () => {
      const tx = open.result.transaction("things", "readwrite");
      tx.objectStore("things").put(Date.now(), "seen");
      tx.oncomplete = done;
      tx.onerror = done;
    };
    open.onerror = done;
  });
  report("ready", { visits: localStorage.getItem("visits") });
  // Where a test has the server set a cookie after the page's load.
  await fetch("/later");
  report("later");
  // A request now and then, which a new network process serves once the old one is gone.
  setInterval(() => fetch("/beat").catch(() => {}), 250);
})();
</script>
"""
WEEK = "Max-Age=604800; Path=/; HttpOnly"


def cookies_of(header):
    """The names and values of a Cookie header (None: no header)."""
    pairs = [p.strip().split("=", 1) for p in (header or "").split(";") if p.strip()]
    return {p[0]: p[1] if len(p) > 1 else "" for p in pairs}


def network_processes(pid):
    found, parents = [], [pid]
    while parents:
        for kid in children_of(parents.pop()):
            parents.append(kid)
            if os.path.basename(proc_cmdline(kid).split(" ", 1)[0]) == "WebKitNetworkProcess":
                found.append(kid)
    return found


def cookie_lines(text):
    return [line for line in text.splitlines() if "cookie" in line.lower() or "libsoup" in line.lower()]


class CookieSession:
    """One desktop and app server; shells started on the page one after the other."""

    def __init__(self, test):
        self.test = test
        self.desktop = Desktop()
        test.addCleanup(self.desktop.close)
        self.server = AppServer()
        test.addCleanup(self.server.close)
        self.data = os.path.join(self.desktop.env["XDG_DATA_HOME"], APP_ID)
        self.cache = os.path.join(self.desktop.env["XDG_CACHE_HOME"], APP_ID)
        self.store = os.path.join(self.data, "cookies.sqlite")
        self.serve(set_cookies={})

    def serve(self, set_cookies):
        """The page, /visit and /later, with the Set-Cookie header each answers with (or none)."""
        for path, body, ctype in (("/signin", PAGE, "text/html; charset=utf-8"), ("/visit", b"ok", "text/plain"),
                                  ("/later", b"ok", "text/plain")):
            headers = {"Set-Cookie": set_cookies[path]} if path in set_cookies else {}
            self.server.app.routes[path] = (200, ctype, body, headers)

    def start(self, binary=None, umask=None):
        """A shell on the page, once the page is ready; the page's first request's cookies."""
        seen = len(self.server.app.cookies)
        ready = len(self.server.reports.of("ready"))
        old = os.umask(umask) if umask is not None else None
        try:
            shell = Shell(self.desktop, self.server.url("signin"), binary=binary)
        finally:
            if old is not None:
                os.umask(old)
        self.test.addCleanup(shell.close)
        self.server.reports.wait("ready", count=ready + 1)
        return shell, self.first_page_cookies(seen)

    def first_page_cookies(self, since):
        for path, header in self.server.app.cookies[since:]:
            if path == "/signin":
                return cookies_of(header)
        raise AssertionError("no request for the page")

    def quit(self, shell):
        shell.proc.send_signal(signal.SIGTERM)
        self.test.assertEqual(shell.wait(30), 0, shell.stderr())

    def kill(self, shell):
        os.kill(shell.proc.pid, signal.SIGKILL)
        shell.wait(30)


class StaysSignedInTest(unittest.TestCase):
    def test_persistent_cookie_comes_back_after_a_quit_and_a_kill_the_session_one_does_not(self):
        s = CookieSession(self)
        s.serve({"/signin": "sid=first-7f3a; " + WEEK, "/visit": "visit=1; Path=/"})
        shell, first = s.start()
        self.assertEqual(first, {})
        s.quit(shell)

        # From now on the server sets nothing: what comes back came from the store.
        s.serve({})
        shell, first = s.start()
        self.assertEqual(first, {"sid": "first-7f3a"})  # the session cookie ended with the run
        s.quit(shell)

        # A cookie set a second before the shell is killed.
        s.serve({"/later": "late=second-c21d; " + WEEK})
        later = len(s.server.reports.of("later"))
        shell, _ = s.start()
        s.server.reports.wait("later", count=later + 1)
        time.sleep(1)
        s.kill(shell)

        s.serve({})
        shell, first = s.start()
        self.assertEqual(first, {"sid": "first-7f3a", "late": "second-c21d"})
        self.assertEqual(cookie_lines(shell.stderr()), [])

    def test_cookie_kept_when_the_network_process_dies_alone_or_with_the_web_process(self):
        for killed in ("network", "network and web"):
            with self.subTest(killed=killed):
                s = CookieSession(self)
                s.serve({"/signin": "sid=crash-91be; " + WEEK})
                shell, _ = s.start()
                s.serve({})
                network = s.desktop.wait_until(lambda: network_processes(shell.proc.pid),
                                               message="the network process")
                web = s.desktop.wait_until(lambda: web_processes(shell.proc.pid), message="the web process")
                since = len(s.server.app.cookies)
                ready = len(s.server.reports.of("ready"))
                for pid in network + (web if "web" in killed else []):
                    os.kill(pid, signal.SIGKILL)
                if "web" in killed:
                    # The shell loads the page again in a new web process.
                    s.server.reports.wait("ready", count=ready + 1)
                    got = s.first_page_cookies(since)
                else:
                    # The same page's next request, once a new network process is there (one
                    # that was on its way before the kill came from the old one's memory).
                    s.desktop.wait_until(lambda: set(network_processes(shell.proc.pid)) - set(network),
                                         message="a new network process")
                    since = len(s.server.app.cookies)
                    beats = s.desktop.wait_until(
                        lambda: [h for p, h in s.server.app.cookies[since:] if p == "/beat"],
                        message="a request after the network process's end")
                    got = cookies_of(beats[0])
                self.assertNotEqual(network_processes(shell.proc.pid), network)
                self.assertEqual(got, {"sid": "crash-91be"})


def modes(folder):
    """Each path under the folder (itself too) with its permission bits, links left out."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for name in [""] + dirs + files:
            path = os.path.join(top, name) if name else top
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode):
                out[os.path.relpath(path, folder)] = stat.S_IMODE(st.st_mode)
    return out


def readable_by_nobody(paths):
    """Those of the paths another user (nobody) can open for reading."""
    script = ("import sys\nfor p in sys.argv[1:]:\n    try:\n        open(p, 'rb').close()\n"
              "        print(p)\n    except OSError:\n        pass\n")
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                        script] + paths, capture_output=True, text=True, check=True)
    return r.stdout.split()


class PrivateFoldersTest(unittest.TestCase):
    def open_parents(self, s):
        """The folders above the app's opened to everyone, so that the app's own are the fence."""
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME"):
            path = s.desktop.env[key]
            while path.startswith(s.desktop.tmp):
                os.chmod(path, 0o755)
                path = os.path.dirname(path)

    def test_folders_and_what_is_in_them_are_the_users_alone_under_umask_022(self):
        s = CookieSession(self)
        self.open_parents(s)
        s.serve({"/signin": "sid=modes-5e0c; " + WEEK})
        shell, _ = s.start(umask=0o022)
        s.quit(shell)
        for folder in (s.data, s.cache):
            found = modes(folder)
            print("\n  modes in %s after a run under umask 022:" % folder, file=sys.stderr)
            for name, mode in sorted(found.items()):
                print("    %04o %s" % (mode, name), file=sys.stderr)
            self.assertEqual(found["."], 0o700, folder)
        self.assertEqual(modes(s.data)["cookies.sqlite"], 0o600)
        # The engine wrote its website data there (the page's local storage and IndexedDB).
        self.assertGreater(len(modes(s.data)), 3, modes(s.data))
        if os.geteuid() == 0:
            files = [os.path.join(f, n) for f in (s.data, s.cache) for n in modes(f) if n != "."]
            self.assertEqual(readable_by_nobody(files), [])
            # The check itself: a file beside the app's folder is readable by nobody.
            beside = os.path.join(s.desktop.env["XDG_DATA_HOME"], "beside")
            with open(beside, "w") as f:
                f.write("x")
            os.chmod(beside, 0o644)
            self.assertEqual(readable_by_nobody([beside]), [beside])

    def test_an_older_open_folder_is_tightened_at_start(self):
        s = CookieSession(self)
        for folder in (s.data, s.cache, os.path.join(s.data, "storage")):
            os.makedirs(folder)
            os.chmod(folder, 0o755)
        for name in ("storage/localstorage.sqlite3", "hsts-storage.sqlite"):
            with open(os.path.join(s.data, name), "w") as f:
                f.write("older")
            os.chmod(os.path.join(s.data, name), 0o644)
        before = modes(s.data)
        self.assertEqual(before["."], 0o755)
        shell, _ = s.start(umask=0o022)
        after = modes(s.data)
        print("\n  an older data folder: before %s, after %s" % (
            {k: "%04o" % v for k, v in sorted(before.items())},
            {k: "%04o" % after[k] for k in sorted(before)}), file=sys.stderr)
        self.assertEqual({k: after[k] for k in before},
                         {".": 0o700, "storage": 0o700, "storage/localstorage.sqlite3": 0o600,
                          "hsts-storage.sqlite": 0o600})
        self.assertEqual(modes(s.cache)["."], 0o700)
        s.quit(shell)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class BadStoreTest(unittest.TestCase):
    def shell_with(self, s, disk):
        """A program that runs the shell with the data folder on a read-only or a full disk:
        a read-only bind mount of it, or a small tmpfs holding a copy of the store and
        filled up, in a mount namespace of its own. That needs root; for another user the
        folder's and the store's write bits are taken away instead (root writes past them)."""
        if os.geteuid() != 0:
            if disk == "full":
                self.skipTest("a full disk needs a mount namespace: root")
            os.chmod(s.store, 0o400)
            os.chmod(s.data, 0o500)
            self.addCleanup(os.chmod, s.data, 0o700)
            return None
        if disk == "read-only":
            setup = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1"'
        else:
            setup = ('cp "$1/cookies.sqlite" "$1/../store" && mount -t tmpfs -o size=256k,mode=0700 tmpfs "$1" && '
                     'cp "$1/../store" "$1/cookies.sqlite" && { dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null; true; }')
        wrapper = os.path.join(s.desktop.tmp, "data-on-a-%s-disk" % disk)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare --mount --propagation private /bin/sh -c '%s && exec \"$2\"' sh '%s' '%s'\n"
                    % (setup, s.data, os.path.abspath(VANTEL)))
        os.chmod(wrapper, 0o755)
        return wrapper

    def test_a_store_that_cannot_be_written_is_read_and_left_as_it_was(self):
        for disk, said in (("read-only", "cannot be written"), ("full", "No space left on device")):
            with self.subTest(disk=disk):
                s = CookieSession(self)
                s.serve({"/signin": "sid=kept-0b77; " + WEEK})
                shell, _ = s.start()
                s.quit(shell)
                before = digest(s.store)
                binary = self.shell_with(s, disk)
                # The engine is given cookies to write in this run.
                s.serve({"/later": "late=lost-4411; " + WEEK})
                shell, first = s.start(binary=binary)
                self.assertEqual(first, {"sid": "kept-0b77"})
                s.server.reports.wait("later")
                s.quit(shell)
                lines = [line for line in shell.stderr().splitlines() if "cookie" in line.lower()]
                self.assertEqual(len(lines), 1, shell.stderr())
                self.assertIn(s.store, lines[0])
                self.assertIn(said, lines[0])
                # The engine's writes of cookies go to the copy and never fail. (On a full
                # disk the engine's other stores there, HSTS's, warn on their own.)
                if disk == "read-only":
                    self.assertEqual(cookie_lines(shell.stderr()), lines)
                self.assertEqual(digest(s.store), before)

    def test_a_corrupt_store_is_kept_aside_and_a_new_one_started(self):
        s = CookieSession(self)
        os.makedirs(s.data, mode=0o700)
        garbage = bytes(range(7, 256)) * 8
        with open(s.store, "wb") as f:
            f.write(garbage)
        s.serve({"/signin": "sid=fresh-6d12; " + WEEK})
        shell, first = s.start()
        self.assertEqual(first, {})
        s.quit(shell)
        lines = cookie_lines(shell.stderr())
        self.assertEqual(len(lines), 1, shell.stderr())
        self.assertIn(s.store, lines[0])
        self.assertIn("not a database", lines[0])
        with open(s.store + ".corrupt", "rb") as f:
            self.assertEqual(f.read(), garbage)
        # The new store keeps this run's sign-in.
        s.serve({})
        shell, first = s.start()
        self.assertEqual(first, {"sid": "fresh-6d12"})
        self.assertEqual(cookie_lines(shell.stderr()), [])


if __name__ == "__main__":
    unittest.main()
