"""The self-update through the page: the real program inside a test bundle accepts the
offer of a local HTTPS server, quits, and the swap script replaces the bundle."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay", "peers"))
from peers import children_of, proc_cmdline  # noqa: E402

UPDATE_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "update")
UPDATETEST = os.path.join(UPDATE_TESTS, "updatetest.py")
TEAM = os.environ.get("VANTEL_SIGNING_TEAM_ID", "VANTELTEAM")


class UpdateFixture(unittest.TestCase):
    """A local HTTPS update server, a desktop and an app server for one test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantel-update-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "srv")
        os.makedirs(os.path.join(self.root, "files"))
        self.updates = subprocess.Popen(["/usr/bin/python3", UPDATETEST, "serve", self.root], stdout=subprocess.PIPE,
                                        text=True)
        self.addCleanup(lambda: (self.updates.terminate(), self.updates.wait()))
        _, _, https = self.updates.stdout.readline().split()
        self.base = "https://127.0.0.1:" + https
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.server = AppServer()
        self.addCleanup(self.server.close)
        os.makedirs(os.path.join(self.tmp, "temp"))

    def publish(self, version, sha256=None, archive_options=()):
        archive = os.path.join(self.root, "files", "Vantel-%s.zip" % version)
        subprocess.run(["/usr/bin/python3", UPDATETEST, "archive", archive, "--team", TEAM, *archive_options],
                       check=True)
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(self.root, "files", "desktop-linux.json"), "w") as f:
            json.dump({"version": version, "url": "%s/Vantel-%s.zip" % (self.base, version),
                       "sha256": sha256 or digest.upper()}, f)
        return digest

    def bundle(self, name="Vantel.app"):
        app = os.path.join(self.tmp, "my apps", name)
        os.makedirs(os.path.join(app, "Contents", "MacOS"))
        shutil.copy2(VANTEL, os.path.join(app, "Contents", "MacOS", "vantel"))
        # The relay and the updater come with the program, in the library beside it.
        shutil.copy2(os.path.join(os.path.dirname(VANTEL), "libvantel-net.so"), os.path.join(app, "Contents", "MacOS"))
        with open(os.path.join(app, "Contents", "Info.plist"), "w") as f:
            f.write("old build\n")
        return app

    def assert_install_failed(self, shell, app):
        """The accepted 0.8.0 offer failed: the page was told, the shell runs on, the old
        bundle is untouched. Returns the one "update:" line the shell wrote."""
        r = self.server.reports
        r.wait("accepting", timeout=30)
        failed = r.wait("update", timeout=60, where=lambda o: o["state"] == "failed")[0]["data"]
        self.assertEqual(failed, {"version": "0.8.0", "install": True, "state": "failed"})
        self.assertTrue(shell.alive())
        with open(os.path.join(app, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read().strip(), "old build")
        lines = [l for l in shell.stderr().splitlines() if l.startswith("update: ")]
        self.assertEqual(len(lines), 1, shell.stderr())
        return lines[0]

    def run_shell(self, binary, update_url=None):
        env = {
            "VANTEL_UPDATE_URL": update_url or self.base + "///",
            "SSL_CERT_FILE": os.path.join(self.root, "tls", "cert.pem"),
            "TMPDIR": os.path.join(self.tmp, "temp"),
            "PATH": os.path.abspath(os.path.join(UPDATE_TESTS, "standins")) + ":/usr/bin:/bin",
            "STANDIN_OPEN_LOG": os.path.join(self.tmp, "open.log"),
        }
        shell = Shell(self.desktop, self.server.url("update.html"), env, binary=binary)
        self.addCleanup(shell.close)
        return shell


class UpdateThroughThePageTest(UpdateFixture):
    def test_accepted_offer_installs_and_relaunches(self):
        self.publish("0.8.0")
        app = self.bundle()
        shell = self.run_shell(os.path.join(app, "Contents", "MacOS", "vantel"))
        r = self.server.reports
        offer = r.wait("accepting", timeout=30)[0]["data"]
        self.assertEqual(offer, {"version": "0.8.0", "install": True, "state": "available"})
        r.wait("update", timeout=30, where=lambda o: o["state"] == "installing")
        self.assertEqual(shell.wait(60), 0)
        self.assertNotIn("update:", shell.stderr())
        open_log = os.path.join(self.tmp, "open.log")
        self.desktop.wait_until(lambda: os.path.exists(open_log), timeout=30, message="relaunch")
        with open(open_log) as f:
            self.assertEqual(f.read().split("\n")[0], app)
        with open(os.path.join(app, "Contents", "Info.plist")) as f:
            self.assertEqual(f.read().strip(), "new build (Vantel.app)")
        temp = os.path.join(self.tmp, "temp")
        self.desktop.wait_until(lambda: not [n for n in os.listdir(temp) if n.startswith("vantel-update-0.8.0-")],
                                message="work directory removed")

    def test_digest_mismatch_reports_failed_and_keeps_running(self):
        self.publish("0.8.0", sha256="0" * 64)
        app = self.bundle()
        shell = self.run_shell(os.path.join(app, "Contents", "MacOS", "vantel"))
        line = self.assert_install_failed(shell, app)
        states = [e["data"]["state"] for e in self.server.reports.of("update")]
        self.assertEqual(states[-2:], ["installing", "failed"])
        self.assertRegex(line, r"^update: checksum [0-9a-f]{64} instead of 0{64}$")

    def test_archive_whose_bundle_is_a_link_to_an_older_build_is_refused(self):
        # The digest matches, but the archive's Vantel.app is a link to an older build of
        # the same team: taking it (the link followed) would install that build.
        older = os.path.join(self.tmp, "older", "Vantel.app")
        subprocess.run(["/usr/bin/python3", "-B", "-c",
                        "import sys; sys.path.insert(0, sys.argv[1]); import updatetest; "
                        "updatetest.make_bundle(sys.argv[2], 'older signed build', sys.argv[3])",
                        UPDATE_TESTS, older, TEAM], check=True)
        self.publish("0.8.0", archive_options=["--no-app", "--entry", "link", "Vantel.app", older])
        app = self.bundle()
        shell = self.run_shell(os.path.join(app, "Contents", "MacOS", "vantel"))
        line = self.assert_install_failed(shell, app)
        self.assertEqual(line, 'update: archive reaches outside its folder: "Vantel.app" -> "%s"' % older)

    def test_copy_outside_a_bundle_opens_the_download_page(self):
        self.publish("0.8.0")
        shell = self.run_shell(VANTEL)
        r = self.server.reports
        offer = r.wait("accepting", timeout=30)[0]["data"]
        self.assertFalse(offer["install"])
        # The manifest was fetched by a child of the shell, which has ended and been reaped;
        # the shell itself never loaded the HTTP and TLS libraries for it.
        with open("/proc/%d/maps" % shell.proc.pid) as f:
            maps = f.read()
        for library in ("libcurl", "libssl", "libvantel-net"):
            self.assertFalse(library in maps, "the shell has %s loaded" % library)
        # A fetch still running names its option; a child not reaped has no command line left.
        left = [(kid, proc_cmdline(kid)) for kid in children_of(shell.proc.pid)]
        self.assertEqual([k for k in left if "--fetch-manifest" in k[1] or not k[1]], [])
        seen = len(r.of("update"))
        r.wait("after_accept")
        opened = self.desktop.wait_opened(1)
        self.assertTrue(opened[0].startswith("http"), opened)
        self.assertEqual(len(r.of("update")), seen)  # no state change reaches the page
        self.assertTrue(shell.alive())


def running(pid):
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class ManifestFetchEndsWithTheShellTest(UpdateFixture):
    def test_a_stalled_fetch_ends_when_the_shell_is_terminated_or_killed(self):
        # The server takes the manifest request and never answers; the fetch's child would
        # wait for its transfer time-out (a minute) with the shell long gone.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                shell = self.run_shell(VANTEL, update_url=self.base + "/stall")
                fetch = self.desktop.wait_until(
                    lambda: [k for k in children_of(shell.proc.pid) if "--fetch-manifest" in proc_cmdline(k)],
                    timeout=30, message="the manifest fetch")[0]
                time.sleep(0.5)  # well inside the request, which the server holds
                self.assertTrue(running(fetch))
                os.kill(shell.proc.pid, sig)
                self.desktop.wait_until(lambda: not shell.alive(), timeout=15, message="the shell's end")
                self.desktop.wait_until(lambda: not running(fetch), timeout=5,
                                        message="the fetch's end after the shell's " + sig.name)
                shell.close()


class BundleNameTest(UpdateFixture):
    def test_older_bundle_name_is_migrated_at_start(self):
        old = self.bundle("Dralme.app")
        shell = self.run_shell(os.path.join(old, "Contents", "MacOS", "vantel"))
        self.server.reports.wait("ready", timeout=30)
        folder = os.path.dirname(old)
        self.assertEqual(sorted(os.listdir(folder)), ["Vantel.app"])
        self.assertTrue(shell.alive())

    def test_nothing_is_renamed_beside_a_current_bundle(self):
        old = self.bundle("Dralme.app")
        self.bundle("Vantel.app")
        shell = self.run_shell(os.path.join(old, "Contents", "MacOS", "vantel"))
        self.server.reports.wait("ready", timeout=30)
        self.assertEqual(sorted(os.listdir(os.path.dirname(old))), ["Dralme.app", "Vantel.app"])
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    unittest.main()
