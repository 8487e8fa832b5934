"""The installed program under an upgrade: the build installed into a folder of the
test's own (`cmake --install --prefix`), started from there, and its program and relay
and updater library then replaced by another build's files the way dpkg unpacks an
upgrade (a new file renamed over the old). Until it restarts the running shell keeps
working with the files of its own build: the probe, a relay job and the update check.

CTest runs this in a network namespace of its own (tests/private_net.py): port 1143 there
is the scripted bridge's, never a real bridge's on the machine's loopback."""
import base64
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_files  # noqa: E402
from harness import AppServer, Desktop, Shell  # noqa: E402
from test_relay import ScriptedBridge  # noqa: E402


def mapped_files(pid, name):
    with open("/proc/%d/maps" % pid) as f:
        return sorted({line.split(None, 5)[5].strip() for line in f if name in line})


class UpgradeUnderARunningShellTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="vantel-upgraded-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        subprocess.run(["cmake", "--install", net_files.BUILD, "--prefix", self.prefix], check=True,
                       capture_output=True)
        self.program = os.path.join(self.prefix, "bin", "vantel")
        found = [os.path.join(d, f) for d, _, files in os.walk(self.prefix) for f in files if f == net_files.LIBRARY]
        self.assertEqual(len(found), 1, found)
        self.library = found[0]
        self.assertNotEqual(os.path.dirname(self.library), os.path.dirname(self.program))

    def test_probe_relay_and_update_check_keep_the_shells_own_build(self):
        folder = tempfile.mkdtemp(prefix="vantel-upgrade-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        bridge = ScriptedBridge(folder)
        self.addCleanup(bridge.close)
        desktop = Desktop()
        self.addCleanup(desktop.close)
        server = AppServer()
        self.addCleanup(server.close)
        page, updates = net_files.serve_page_and_manifest(server)
        other_program = os.path.join(folder, "vantel")
        other_library = os.path.join(folder, net_files.LIBRARY)
        net_files.other_build(self.program, other_program)
        net_files.other_build(self.library, other_library)

        # The upgrade lands after the shell has started but before it has used the library
        # at all, and before its update check starts its fetch: the display server is held
        # still, so the shell waits inside its connection to the display, past its start.
        os.kill(desktop.xvfb.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, desktop.xvfb.pid, signal.SIGCONT)
        shell = Shell(desktop, page, {"VANTEL_UPDATE_URL": updates}, binary=self.program)
        self.addCleanup(shell.close)
        # Its first socket is the display's: it has started and now waits for the server.
        desktop.wait_until(lambda: any(f.startswith("socket:") for f in net_files.held_files(shell.proc.pid)),
                           message="the shell's start")
        self.assertEqual(net_files.manifest_fetches(server), 0)
        net_files.replace_as_dpkg_does(other_library, self.library)
        net_files.replace_as_dpkg_does(other_program, self.program)
        # What is at the paths now is the other build, which the shell would refuse.
        with open(self.library, "rb") as f:
            self.assertNotIn(net_files.net_build() + b"\0", f.read())
        os.kill(desktop.xvfb.pid, signal.SIGCONT)

        # The update check's child fetched the manifest and the offer reached the shell.
        offer = desktop.wait_until(lambda: net_files.update_state(server), timeout=60, message="the update offer")
        self.assertEqual((offer["version"], offer["state"]), (net_files.MANIFEST["version"], "available"))

        # The probe and a relay job run the start's library.
        got = net_files.ask(server, "a1 WAIT 0")
        self.assertIs(got["probe"], True)
        self.assertEqual(got["result"], '{"error":null,"replies":["%s"]}' % base64.b64encode(
            b"* waited 0\r\na1 OK waited\r\n").decode())
        # The library in the shell is the file it started with, which the upgrade unlinked.
        self.assertEqual(mapped_files(shell.proc.pid, net_files.LIBRARY), [self.library + " (deleted)"])
        err = shell.stderr()
        self.assertNotIn("unavailable", err)
        self.assertNotIn("update:", err)

        # A second start is the new build, with its own library at the path.
        result = subprocess.run([self.program, "--version"], capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    unittest.main()
