#!/usr/bin/python3 -B
"""The whole install, end to end: the driver program (linked with the updater)
runs from inside a test bundle, downloads a test archive from the local HTTPS
server, verifies and unpacks it with the stand-in tools, starts the real swap
script with sh and asks to quit; the script then swaps the bundles and starts
the bundle in place (the stand-in open records it). Also the failure paths and
the start-up rename of the older bundle name.

The driver's path comes in UPDATE_DRIVER, the build's signing team in UPDATE_TEAM_ID."""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import updatetest  # noqa: E402

DRIVER = os.environ.get("UPDATE_DRIVER", "")
TEAM = os.environ.get("UPDATE_TEAM_ID", "VANTELTEAM")  # the build's signing team
PROXY_VARIABLES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                   "no_proxy", "NO_PROXY"]


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(path):
    """Every file under path with its content's digest, for comparing bundles."""
    out = {}
    for dirpath, _, filenames in os.walk(path):
        for name in filenames:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, path)] = sha256_file(full)
    return out


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class InstallCase(unittest.TestCase):
    def setUp(self):
        self.assertTrue(DRIVER and os.path.exists(DRIVER), "UPDATE_DRIVER must name the built driver")
        self.tmp = tempfile.mkdtemp(prefix="vantel-update-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.servers = updatetest.start_servers(os.path.join(self.tmp, "srv"))
        for s in self.servers:
            self.addCleanup(s.server_close)
            self.addCleanup(s.shutdown)
        self.files = os.path.join(self.tmp, "srv", "files")
        self.temp = os.path.join(self.tmp, "temp")
        os.makedirs(self.temp)
        self.open_log = os.path.join(self.tmp, "open.log")
        # the installed application: a folder with a blank in its name, the driver inside the bundle
        self.bundle = self.make_installed(os.path.join(self.tmp, "my apps", "Vantel.app"))
        self.old_tree = tree(self.bundle)
        self.env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        self.env.update(PATH=os.path.join(HERE, "standins") + ":/usr/bin:/bin", TMPDIR=self.temp,
                        SSL_CERT_FILE=os.path.join(self.tmp, "srv", "tls", "cert.pem"),
                        STANDIN_OPEN_LOG=self.open_log)

    def make_installed(self, bundle):
        macos = os.path.join(bundle, "Contents", "MacOS")
        os.makedirs(macos)
        shutil.copy2(DRIVER, os.path.join(macos, "vantel"))
        with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
            f.write("old build\n")
        return bundle

    def url(self, name):
        return "https://127.0.0.1:%d/%s" % (self.servers[1].server_address[1], name)

    def archive(self, name="Vantel-0.8.0.zip", **options):
        path = os.path.join(self.files, name)
        options.setdefault("team", TEAM)
        updatetest.make_archive(path, **options)
        return name

    def install(self, name, sha=None, version="0.8.0", exe=None, user=None, **env):
        sha = sha if sha is not None else sha256_file(os.path.join(self.files, name))
        run_env = dict(self.env, **env)
        exe = exe or os.path.join(self.bundle, "Contents", "MacOS", "vantel")
        return subprocess.run([exe, "install", self.url(name), sha, version], env=run_env,
                              capture_output=True, text=True, timeout=300, user=user, group=user)

    def work_dirs(self, version="0.8.0"):
        """The work directories for the version: its name and six random letters or digits."""
        stem = "vantel-update-%s-" % version
        return [os.path.join(self.temp, n) for n in os.listdir(self.temp)
                if n.startswith(stem) and len(n) == len(stem) + 6 and n[len(stem):].isalnum()]

    def work_dir(self, version="0.8.0"):
        dirs = self.work_dirs(version)
        self.assertEqual(len(dirs), 1, dirs)
        return dirs[0]

    def opened(self):
        with open(self.open_log) as f:
            return f.read().splitlines()

    def update_lines(self, stderr):
        return [line for line in stderr.splitlines() if line.startswith("update: ")]

    def assert_quit(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "quit")
        self.assertEqual(self.update_lines(result.stderr), [])

    def assert_failed(self, result, text):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout.strip(), 'failed {"version":"0.8.0","install":true,"state":"failed"}')
        self.assertEqual(self.update_lines(result.stderr), ["update: " + text])
        self.assertEqual(tree(self.bundle), self.old_tree)
        self.assertFalse(os.path.exists(self.open_log))

    def wait_for_swap(self):
        """The script starts the bundle in place and then removes the work directory."""
        self.assertTrue(wait_until(lambda: os.path.exists(self.open_log) and not self.work_dirs()),
                        "the swap script did not finish")

    # ---- the whole install ----

    def test_install_swaps_the_bundle_and_starts_the_new_one(self):
        name = self.archive()
        result = self.install(name)
        self.assert_quit(result)
        self.wait_for_swap()
        self.assertEqual(self.opened(), [self.bundle])
        with open(os.path.join(self.bundle, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read(), "new build (Vantel.app)\n")
        self.assertFalse(os.path.exists(os.path.join(self.bundle, "Contents", "MacOS", "vantel.old")))
        self.assertEqual(os.listdir(os.path.dirname(self.bundle)), ["Vantel.app"])
        self.assertEqual(os.listdir(self.temp), [])

    def test_install_from_a_dralme_archive(self):
        name = self.archive(apps=("Dralme.app",))
        self.assert_quit(self.install(name))
        self.wait_for_swap()
        with open(os.path.join(self.bundle, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read(), "new build (Dralme.app)\n")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to stand for two users")
    def test_a_name_taken_in_a_shared_tmp_does_not_block_the_install(self):
        # Another user has taken the names in a shared, sticky temporary directory;
        # the install runs as an ordinary user there and still goes through.
        os.chmod(self.tmp, 0o755)
        os.chmod(self.temp, 0o1777)
        os.mkdir(os.path.join(self.temp, "vantel-update-0.8.0"))
        user = 65534
        for top in (os.path.dirname(self.bundle), os.path.join(self.tmp, "log")):
            os.makedirs(top, exist_ok=True)
            for dirpath, _, filenames in os.walk(top):
                for path in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
                    os.chown(path, user, user)
        self.open_log = os.path.join(self.tmp, "log", "open.log")
        name = self.archive()
        self.assert_quit(self.install(name, user=user, STANDIN_OPEN_LOG=self.open_log))
        self.wait_for_swap()
        with open(os.path.join(self.bundle, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read(), "new build (Vantel.app)\n")
        self.assertEqual(os.listdir(self.temp), ["vantel-update-0.8.0"])

    # ---- failures inside the swap script: the old build comes back ----

    def test_copy_failing_half_way_restores_the_old_bundle(self):
        name = self.archive()
        self.assert_quit(self.install(name, STANDIN_DITTO_COPY_FAIL="1"))
        self.wait_for_swap()
        self.assertEqual(tree(self.bundle), self.old_tree)
        self.assertEqual(self.opened(), [self.bundle])

    def test_archive_cannot_plant_the_parked_bundle(self):
        # Beside the signed bundle the archive holds an unsigned "old.app", the name the swap
        # script parks the old bundle under. When the copy fails, what is put back and started
        # must be the old build, never the archive's.
        name = self.archive(unsigned_apps=("old.app",))
        self.assert_quit(self.install(name, STANDIN_DITTO_COPY_FAIL="1"))
        self.wait_for_swap()
        self.assertEqual(tree(self.bundle), self.old_tree)
        self.assertEqual(self.opened(), [self.bundle])

    def test_failing_move_of_the_old_bundle_replaces_nothing(self):
        name = self.archive()
        self.assert_quit(self.install(name, STANDIN_MV_FAIL_FROM=self.bundle))
        self.wait_for_swap()
        self.assertEqual(tree(self.bundle), self.old_tree)
        self.assertEqual(self.opened(), [self.bundle])

    def test_failed_undo_keeps_the_parked_bundle(self):
        name = self.archive()
        self.assert_quit(self.install(name, STANDIN_DITTO_COPY_FAIL="1", STANDIN_MV_FAIL_TO=self.bundle))
        self.assertTrue(wait_until(lambda: os.path.exists(self.open_log)))
        time.sleep(0.5)  # the script's last line has run by now
        parked = os.path.join(self.work_dir(), "old.app")
        self.assertEqual(tree(parked), self.old_tree)
        self.assertFalse(os.path.exists(self.bundle))

    # ---- failures before the script: one line on standard error, offer "failed" ----

    def test_digest_mismatch_fails_and_a_second_install_starts_afresh(self):
        name = self.archive()
        actual = sha256_file(os.path.join(self.files, name))
        wrong = "0" * 64
        self.assert_failed(self.install(name, sha=wrong), "checksum %s instead of %s" % (actual, wrong))
        self.assertTrue(os.path.exists(os.path.join(self.work_dir(), "archive")))  # left for the next attempt
        with open(os.path.join(self.work_dir(), "stale"), "w") as f:
            f.write("from the failed attempt\n")
        self.assert_quit(self.install(name))
        self.wait_for_swap()
        with open(os.path.join(self.bundle, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read(), "new build (Vantel.app)\n")

    def test_archive_without_app(self):
        self.assert_failed(self.install(self.archive(nest="Vantel-0.8.0")), "archive without app")

    def test_bad_signature(self):
        name = self.archive(tamper=True)
        result = self.install(name)
        bundle = os.path.join(self.work_dir(), "unpacked", "Vantel.app")
        self.assert_failed(result,
                           '"codesign" "--verify" "--deep" "--strict" "-R=anchor apple generic and certificate '
                           'leaf[subject.OU] = \\"%s\\"" "%s" failed' % (TEAM, bundle))

    def test_no_place_to_install_outside_a_bundle(self):
        loose = os.path.join(self.tmp, "bin", "vantel")
        os.makedirs(os.path.dirname(loose))
        shutil.copy2(DRIVER, loose)
        self.assert_failed(self.install(self.archive(), exe=loose), "no place to install")
        self.assertEqual(self.work_dirs(), [])

    def test_hostile_archives_fail_and_write_nothing_outside(self):
        # Archives whose digest the manifest names, each telling the (faithful) unpacker
        # to put something outside its folder, or to unpack far more than it weighs.
        # Each install fails with its line, the old bundle stays, and nothing appears
        # outside the work directory.
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        # an older build, signed by the same team: what a link named Vantel.app would bring back
        older = os.path.join(self.tmp, "older", "Vantel.app")
        updatetest.make_bundle(older, "older signed build", TEAM)
        reaches = "archive reaches outside its folder: "
        cases = [
            ("two levels up", {"entries": [("file", "../../planted", "x")]}, reaches + '"../../planted"'),
            ("absolute name", {"entries": [("file", outside + "/planted", "x")]},
             reaches + '"%s/planted"' % outside),
            ("file written through a link", {"entries": [("link", "evil", outside), ("file", "evil/planted", "x")]},
             reaches + '"evil" -> "%s"' % outside),
            ("relative link out of the bundle",
             {"entries": [("link", "Vantel.app/Contents/res", "../../../../../outside"),
                          ("file", "Vantel.app/Contents/res/planted", "x")]},
             reaches + '"Vantel.app/Contents/res" -> "../../../../../outside"'),
            ("the bundle is a link to an older signed build",
             {"apps": (), "entries": [("link", "Vantel.app", older)]}, reaches + '"Vantel.app" -> "%s"' % older),
            ("small archive, large content",
             {"entries": [("zeros", "padding-%d" % i, 400 << 20) for i in range(3)]},
             "archive unpacks to more than 1073741824 bytes"),
        ]
        for what, options, text in cases:
            with self.subTest(what):
                name = self.archive("hostile.zip", **options)
                self.assertLess(os.path.getsize(os.path.join(self.files, name)), 4 << 20)
                self.assert_failed(self.install(name), text)
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(sorted(os.listdir(self.tmp)), ["my apps", "older", "outside", "srv", "temp"])
                self.assertEqual(os.listdir(self.temp), [os.path.basename(self.work_dir())])
                for leftover in os.listdir(self.temp):
                    shutil.rmtree(os.path.join(self.temp, leftover))

    def test_missing_archive(self):
        result = self.install("missing.zip", sha="0" * 64)
        self.assertEqual(result.returncode, 1)
        lines = self.update_lines(result.stderr)
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("404", lines[0])


class MigrationCase(unittest.TestCase):
    """The start-up rename of a bundle that still has the older name."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantel-update-migrate-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def place(self, bundle):
        macos = os.path.join(bundle, "Contents", "MacOS")
        os.makedirs(macos)
        shutil.copy2(DRIVER, os.path.join(macos, "vantel"))
        return os.path.join(macos, "vantel")

    def test_dralme_bundle_is_renamed_at_start(self):
        folder = os.path.join(self.tmp, "my apps")
        exe = self.place(os.path.join(folder, "Dralme.app"))
        subprocess.run([exe, "migrate"], check=True, timeout=60)
        self.assertEqual(os.listdir(folder), ["Vantel.app"])
        # the next start runs from the new name and finds nothing to do
        moved = os.path.join(folder, "Vantel.app", "Contents", "MacOS", "vantel")
        subprocess.run([moved, "migrate"], check=True, timeout=60)
        self.assertEqual(os.listdir(folder), ["Vantel.app"])
        out = subprocess.run([moved, "target"], check=True, capture_output=True, text=True, timeout=60).stdout
        self.assertEqual(out.strip(), os.path.join(folder, "Vantel.app"))

    def test_nothing_changes_beside_an_existing_vantel_bundle(self):
        folder = os.path.join(self.tmp, "apps")
        exe = self.place(os.path.join(folder, "Dralme.app"))
        self.place(os.path.join(folder, "Vantel.app"))
        before = tree(os.path.join(folder, "Vantel.app"))
        subprocess.run([exe, "migrate"], check=True, timeout=60)
        self.assertEqual(sorted(os.listdir(folder)), ["Dralme.app", "Vantel.app"])
        self.assertEqual(tree(os.path.join(folder, "Vantel.app")), before)


class SwapScriptCase(unittest.TestCase):
    """The swap script by itself, run by sh as the install thread runs it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantel-update-swap-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        script = subprocess.run([DRIVER, "swap-script"], capture_output=True, check=True).stdout
        self.work = os.path.join(self.tmp, "work dir")
        os.makedirs(self.work)
        self.script = os.path.join(self.work, "swap.sh")
        with open(self.script, "wb") as f:
            f.write(script)
        self.target = os.path.join(self.tmp, "apps", "Vantel.app")
        updatetest.make_bundle(self.target, "old build")
        self.new = os.path.join(self.work, "Vantel.app")
        updatetest.make_bundle(self.new, "new build")
        self.open_log = os.path.join(self.tmp, "open.log")
        self.env = dict(os.environ, PATH=os.path.join(HERE, "standins") + ":/usr/bin:/bin",
                        STANDIN_OPEN_LOG=self.open_log)

    def run_script(self, pid):
        return subprocess.Popen(["sh", self.script, str(pid), self.target, self.new, self.work], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_waits_for_the_application_to_end(self):
        app = subprocess.Popen(["sleep", "600"])
        self.addCleanup(app.kill)
        swap = self.run_script(app.pid)
        time.sleep(1)
        self.assertIsNone(swap.poll())
        self.assertFalse(os.path.exists(self.open_log))
        self.assertTrue(os.path.exists(os.path.join(self.target, "Contents", "Info.plist")))
        app.send_signal(signal.SIGTERM)
        app.wait()
        self.assertEqual(swap.wait(timeout=60), 0)
        with open(os.path.join(self.target, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read(), "new build\n")
        self.assertFalse(os.path.exists(self.work))


if __name__ == "__main__":
    unittest.main()
