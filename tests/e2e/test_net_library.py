"""The program without its relay and updater library beside it (a copy moved on its own,
or a library of something else under that name): the page still loads and its relay
requests get the relay's own failure answer instead of a crash or no answer."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><script src="/common.js"></script></head>
<body><script>startCommands();</script></body></html>"""
ASK = """Promise.all([vantelDesktop.relayProbe(),
                   vantelDesktop.relay(JSON.stringify({protocol: "imap", steps: [["a1 CAPABILITY"]]}))])
  .then(([probe, result]) => report("net", {probe, result}))"""
# Where an installed build would find it; a machine that has one installed cannot show this.
INSTALLED = "/usr/local/lib/vantel/libvantel-net.so"


@unittest.skipIf(os.path.exists(INSTALLED), "an installed library at " + INSTALLED + " would be found")
class WithoutTheLibraryTest(unittest.TestCase):
    def test_relay_requests_answer_unreachable(self):
        cases = {
            "no library": None,
            "a library that is not the shell's": "/lib/x86_64-linux-gnu/libz.so.1",
        }
        for name, stand_in in cases.items():
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="vantel-lone-")
                self.addCleanup(shutil.rmtree, folder, True)
                shutil.copy2(VANTEL, os.path.join(folder, "vantel"))
                if stand_in:
                    shutil.copy2(stand_in, os.path.join(folder, "libvantel-net.so"))
                desktop = Desktop()
                self.addCleanup(desktop.close)
                server = AppServer()
                self.addCleanup(server.close)
                server.app.routes["/lone"] = (200, "text/html; charset=utf-8", PAGE)
                shell = Shell(desktop, server.url("lone"), binary=os.path.join(folder, "vantel"))
                self.addCleanup(shell.close)
                server.run(ASK)
                got = server.reports.wait("net")[-1]["data"]
                self.assertEqual(got, {"probe": False, "result": '{"error":"unreachable","replies":[]}'})
                self.assertIn("the relay and the updater are unavailable", shell.stderr())
                self.assertTrue(shell.alive())


if __name__ == "__main__":
    unittest.main()
