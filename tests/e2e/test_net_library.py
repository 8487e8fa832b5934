"""The program without a usable relay and updater library: none where it looks, a library
of something else under its name, a file that is no library, and the library of another
build. The page still loads; relay requests answer "unavailable", the probe false, the
update check writes its `update:` line, and standard error names the file tried."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import declarations  # noqa: E402
import net_files  # noqa: E402
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402

UNAVAILABLE = '{"error":"unavailable","replies":[]}'


def broken_copy(target):
    """The library cut short, as a full disk or an interrupted copy leaves it."""
    with open(net_files.BUILT_LIBRARY, "rb") as f:
        head = f.read(4096)
    with open(target, "wb") as f:
        f.write(head)


class WithoutTheLibraryTest(unittest.TestCase):
    def test_relay_answers_unavailable_and_the_update_check_says_why(self):
        cases = {
            "no library": (None, "cannot open {beside} (No such file or directory), {installed} (No such file"),
            "a library that is not the shell's": (lambda t: shutil.copy2("/lib/x86_64-linux-gnu/libz.so.1", t),
                                                  "{beside}: not the shell's relay and updater library"),
            # The loader would map pages past its end and the first touch end the shell (SIGBUS).
            "a file cut short": (broken_copy, "{beside}: cut short (4096 bytes"),
            "another build's library": (lambda t: net_files.other_build(net_files.BUILT_LIBRARY, t),
                                        "{beside}: made by another build of the shell"),
        }
        for name, (make, why) in cases.items():
            with self.subTest(name):
                # The program in a folder of its own two levels down, so that the installed
                # layout's place (../lib/vantel) is inside the test's folder too.
                folder = tempfile.mkdtemp(prefix="vantel-lone-")
                self.addCleanup(shutil.rmtree, folder, True)
                bin_dir = os.path.join(folder, "usr", "bin")
                os.makedirs(bin_dir)
                program = os.path.join(bin_dir, "vantel")
                shutil.copy2(VANTEL, program)
                beside = os.path.join(bin_dir, net_files.LIBRARY)
                installed = os.path.normpath(os.path.join(bin_dir, "..", "lib", "vantel", net_files.LIBRARY))
                if make:
                    make(beside)
                why = why.format(beside=beside, installed=installed)

                desktop = Desktop()
                self.addCleanup(desktop.close)
                server = AppServer()
                self.addCleanup(server.close)
                page, updates = net_files.serve_page_and_manifest(server)
                shell = Shell(desktop, page, {"VANTEL_UPDATE_URL": updates}, binary=program)
                self.addCleanup(shell.close)

                self.assertEqual(net_files.ask(server), {"probe": False, "result": UNAVAILABLE})
                err = shell.stderr()
                self.assertIn("vantel: the relay is unavailable: " + why, err)
                # Said once, however many requests found no library.
                self.assertEqual(err.count("the relay is unavailable"), 1, err)

                # The update check fails with its line, naming the same file, and no offer.
                line = desktop.wait_until(
                    lambda: [l for l in shell.stderr().splitlines() if l.startswith("update: ")],
                    message="the update check's line")
                self.assertEqual(len(line), 1, shell.stderr())
                self.assertTrue(line[0].startswith("update: the updater is unavailable: " + why), line[0])
                self.assertIsNone(net_files.update_state(server))
                self.assertTrue(shell.alive())

    def test_the_answer_is_a_declared_result(self):
        self.assertEqual(declarations.type_errors([
            ("relay() result without the library", "VantelRelayResult", json.loads(UNAVAILABLE))]), {})


if __name__ == "__main__":
    unittest.main()
