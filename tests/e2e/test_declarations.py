"""The page bridge's TypeScript declarations (types/vantel-desktop.d.ts) against the
running shell: the members of window.vantelDesktop and the vantel: events the shell
sends are exactly the ones declared, and what the page gets has the declared types.

The page (pages/declarations.html) lists the bridge's own properties with their
`typeof`, asks every request that needs nothing outside the shell, and reports every
vantel: event dispatched on its window. The test makes the shell send each event the
way a user would: the update check finds a newer build, the hidden window ticks, the
tray menu is clicked, the window is maximized. Event names the program holds but the
test cannot make it send are found in the binary, so a new event fails here too."""
import json
import os
import re
import sys
import threading
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import declarations  # noqa: E402
import sni_watcher  # noqa: E402
from harness import VANTEL, AppServer, Desktop, Shell  # noqa: E402

NOTIFY, SETTINGS, BOT = "Mitteilungen", "Einstellungen \u2026", "Demo"


def event_names_in_program():
    """The vantel: event names written in the program: the shell's logic and the page
    script it injects both end up as text in the binary."""
    with open(VANTEL, "rb") as f:
        return sorted({m.decode() for m in re.findall(rb"vantel:[a-z][a-z0-9-]*", f.read())})


class DeclarationsTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop(window_manager=True)
        self.addCleanup(self.desktop.close)
        self.server = AppServer()
        self.addCleanup(self.server.close)
        self.watcher = sni_watcher.Watcher(self.desktop.bus_address)
        self.addCleanup(self.watcher.close)

    def wait_event(self, name, timeout=20, where=lambda detail: True):
        found = self.server.reports.wait("event", timeout=timeout,
                                         where=lambda d: d["name"] == name and where(d["detail"]))
        return found[-1]["data"]["detail"]

    def menu_with(self, item, label):
        def read():
            try:
                menu = item.menu()
            except dbus.DBusException:
                return None
            return menu if any(e.get("label") == label for e in menu) else None
        return self.desktop.wait_until(read, timeout=15, message="the tray menu with " + label)

    def click(self, item, label):
        item.click(next(e["id"] for e in self.menu_with(item, label) if e.get("label") == label))

    def test_declarations_name_the_members_events_and_values_of_the_running_shell(self):
        declared = declarations.declared()
        server, r = self.server, self.server.reports
        # A newer build is published; the check's request waits until the page listens.
        manifest = {"version": "99.0.1", "url": server.url("Vantel-99.0.1.zip"), "sha256": "ab" * 32}
        server.app.routes["/desktop-linux.json"] = (200, "application/json", json.dumps(manifest).encode())
        listening = threading.Event()
        server.app.gates["/desktop-linux.json"] = listening
        shell = Shell(self.desktop, server.url("declarations.html"),
                      {"VANTEL_HIDDEN": "", "VANTEL_UPDATE_URL": server.app_origin})
        self.addCleanup(shell.close)

        bridge = r.wait("bridge")[0]["data"]
        answers = r.wait("answers", timeout=30)[0]["data"]
        r.wait("ready")
        # Names and kinds: a member the declarations lack, or one declared that the bridge
        # does not have, or a method declared as a value, shows in this one comparison.
        self.assertEqual(bridge["members"], declared["members"])

        listening.set()
        offer = self.wait_event("vantel:update", timeout=30)
        self.assertIsNone(self.wait_event("vantel:tick", timeout=40))
        name, path = self.watcher.registered()
        item = sni_watcher.Item(self.desktop.bus_address, name, path)
        self.click(item, NOTIFY)
        self.assertIs(self.wait_event("vantel:notifications"), False)
        self.click(item, SETTINGS)  # shows the window too
        self.wait_event("vantel:open-settings")
        self.click(item, BOT)
        self.assertEqual(self.wait_event("vantel:open-bot"), "demo")
        server.run("vantelDesktop.windowAction('toggle_maximize')")
        self.wait_event("vantel:window", where=lambda state: state["maximized"])
        server.run("vantelDesktop.updateState().then((offer) => report('offer', offer))")
        stored = r.wait("offer")[0]["data"]
        self.assertEqual(stored, offer)

        events = [e["data"] for e in r.of("event")]
        self.assertEqual(sorted({e["name"] for e in events}), declared["events"])
        self.assertEqual(event_names_in_program(), declared["events"])

        checks = [
            ("platform", 'VantelDesktop["platform"]', bridge["platform"]),
            ("version", 'VantelDesktop["version"]', bridge["version"]),
            ("frame", 'VantelDesktop["frame"]', bridge["frame"]),
            ("relay() result, parsed", "VantelRelayResult", json.loads(answers["relay"])),
            ("updateState() with an offer", 'Answer<"updateState">', stored),
        ]
        checks += [("%s() answer" % name, 'Answer<"%s">' % name, value) for name, value in answers.items()]
        checks += [("%s detail" % e["name"], 'WindowEventMap["%s"]["detail"]' % e["name"], e["detail"])
                   for e in events]
        # The checker itself: a member too many and an answer outside its union must fail.
        controls = [
            ("control: a member too many", "VantelWindowState", dict(answers["windowState"], minimized=False)),
            ("control: an answer outside the union", 'Answer<"permission">', "maybe"),
        ]
        errors = declarations.type_errors(checks + controls)
        self.assertEqual(sorted(errors), sorted(label for label, _, _ in controls), errors)
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    unittest.main()
