"""Desktop notifications and the launcher badge end to end: the real shell on a private
session bus, with a stand-in notification server that records what it is sent."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell  # noqa: E402
from notification_server import NotificationServer, PrivateBus  # noqa: E402

ALL_CAPS = "actions,body,body-markup"


class Session:
    """A desktop, optionally the stand-in server, the app server and the shell on notifications.html."""

    def __init__(self, test, caps=ALL_CAPS, bus="desktop", shell_env=None, window_manager=False, gtk="off"):
        """bus: "desktop" (the desktop's bus with the stand-in server running), "empty" (a bus
        that has no notification service and cannot start one), "activatable" (a bus that
        starts the stand-in server when it is first called) or "none" (no session bus)."""
        self.desktop = Desktop(window_manager=window_manager)
        self.notifications = None
        self.private_bus = None
        self.server = AppServer()
        self.shell = None
        self.closed = False
        test.addCleanup(self.close)
        env = dict(shell_env or {})
        if bus == "desktop":
            self.notifications = NotificationServer(self.desktop, caps=caps, gtk=gtk)
        elif bus in ("empty", "activatable"):
            self.private_bus = PrivateBus(self.desktop, activatable=bus == "activatable", caps=caps)
            env["DBUS_SESSION_BUS_ADDRESS"] = self.private_bus.address
            if bus == "activatable":
                self.notifications = NotificationServer(self.desktop, address=self.private_bus.address, start=False)
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus"
        self.shell = Shell(self.desktop, self.server.url("notifications.html"), extra_env=env)
        self.server.reports.wait("ready")

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.shell:
            self.shell.close()
        if self.notifications:
            self.notifications.close()
        if self.private_bus:
            self.private_bus.close()
        self.server.close()
        self.desktop.close()

    def ask(self, expression):
        """The value the page's promise `expression` resolves to."""
        seen = len(self.server.reports.of("answer"))
        self.server.run("Promise.resolve(%s).then((v) => report('answer', v))" % expression)
        return self.server.reports.wait("answer", count=seen + 1)[-1]["data"]

    def notify(self, title, body, bot):
        note = json.dumps({"title": title, "body": body, "bot": bot})
        self.server.run("vantelDesktop.notify(%s)" % note)

    def wait_notify(self, where, message):
        return self.desktop.wait_until(lambda: [n for n in self.notifications.notifies() if where(n)],
                                       message=message)[-1]

    def hide_window(self):
        hide_window(self.desktop, self.server)


def hide_window(desktop, server):
    """Closes the window. With no tray on the test desktop it is minimized, which needs
    the desktop's window manager; either way it leaves the screen."""
    desktop.wait_until(desktop.shell_window_visible, message="the window to be shown")
    server.run("vantelDesktop.windowAction('close_window')")
    desktop.wait_until(lambda: not desktop.shell_window_visible(), message="the window to leave the screen")


class PermissionTest(unittest.TestCase):
    def test_answers_follow_whether_a_notification_service_is_on_the_bus(self):
        for bus, want in [("desktop", "granted"), ("activatable", "granted"), ("empty", "unsupported"),
                          ("none", "unsupported")]:
            with self.subTest(bus):
                s = Session(self, bus=bus)
                self.assertEqual(s.ask("vantelDesktop.permission()"), want)
                self.assertEqual(s.ask("vantelDesktop.requestPermission()"), want)
                if bus == "activatable":
                    # Asking did not start the server; the first notification does, and gets through.
                    self.assertFalse(s.notifications.running())
                    s.notify("Woke it", "hello", "alpha")
                    s.desktop.wait_until(s.notifications.running, message="the bus to start the server")
                    note = s.wait_notify(lambda n: n["summary"] == "Woke it", "the notification")
                    self.assertEqual(note["actions"], ["default", "Öffnen"])
                if bus == "empty":
                    s.notify("Nobody", "listens", "alpha")
                    s.server.run("badge(3, true)")
                    self.assertEqual(s.ask("vantelDesktop.permission()"), want)
                    self.assertTrue(s.shell.alive())
                s.close()


class NotifyTest(unittest.TestCase):
    def test_each_bot_keeps_one_notification(self):
        s = Session(self)
        s.notify("Alpha", "a < b & c", "alpha")
        first = s.wait_notify(lambda n: n["summary"] == "Alpha", "the first notification")
        self.assertEqual(first["app_name"], "Vantel")
        self.assertEqual(first["replaces_id"], 0)
        self.assertEqual(first["actions"], ["default", "Öffnen"])
        self.assertEqual(first["hints"], {"desktop-entry": "io.vantel.Desktop", "category": "im.received"})
        self.assertEqual(first["expire_timeout"], -1)
        # The server reads markup in bodies; the page's text is plain and arrives escaped.
        self.assertEqual(first["body"], "a &lt; b &amp; c")

        s.notify("Alpha again", "second", "alpha")
        second = s.wait_notify(lambda n: n["summary"] == "Alpha again", "the second notification for alpha")
        self.assertEqual(second["replaces_id"], first["id"])
        s.notify("Beta", "other bot", "beta")
        beta = s.wait_notify(lambda n: n["summary"] == "Beta", "beta's notification")
        self.assertEqual(beta["replaces_id"], 0)
        self.assertEqual(sorted(n["summary"] for n in s.notifications.live().values()), ["Alpha again", "Beta"])

        # A burst for one bot, sent before any answer can come back, still leaves one.
        s.server.run("for (const i of [1, 2, 3]) vantelDesktop.notify({title: 'Gamma ' + i, body: '', bot: 'gamma'})")
        s.wait_notify(lambda n: n["summary"] == "Gamma 3", "the last of the burst")
        gamma = [n for n in s.notifications.notifies() if n["summary"].startswith("Gamma")]
        self.assertTrue(all(n["replaces_id"] == gamma[0]["id"] for n in gamma[1:]), gamma)
        self.assertEqual(sorted(n["summary"] for n in s.notifications.live().values()),
                         ["Alpha again", "Beta", "Gamma 3"])

        # Once the user dismissed alpha's notification, the next one is a new notification.
        self.assertTrue(s.notifications.close_notification(second["id"], 2))
        s.notify("Alpha later", "third", "alpha")
        later = s.wait_notify(lambda n: n["summary"] == "Alpha later", "alpha's next notification")
        self.assertEqual(later["replaces_id"], 0)
        self.assertNotEqual(later["id"], second["id"])

    def test_a_flood_of_bot_ids_leaves_a_bounded_number_of_notifications(self):
        s = Session(self)
        s.server.run("for (let i = 0; i < 5000; i++) vantelDesktop.notify({title: 'Flood ' + i, body: '', "
                     "bot: 'flood-' + i}); report('flooded', true)")
        s.server.reports.wait("flooded")

        def settled():
            # Nothing more arrives at the server for two looks in a row.
            counts = []
            for _ in range(3):
                counts.append(len(s.notifications.calls()))
                time.sleep(1)
            return counts[0] == counts[-1] and counts[0] > 0
        s.desktop.wait_until(settled, timeout=120, message="the flood to end at the server")
        live = s.notifications.live()
        self.assertLessEqual(len(live), 1000)
        self.assertGreater(len(live), 0)
        # Each notification the shell closed to make room was one of its own still shown.
        notified = {n["id"] for n in s.notifications.notifies()}
        self.assertTrue(all(c["id"] in notified for c in s.notifications.calls("CloseNotification")))

        # After the flood a new bot still gets its notification, within the same bound.
        s.notify("After", "the flood", "after")
        after = s.wait_notify(lambda n: n["summary"] == "After", "the notification after the flood")
        self.assertIn(after["id"], s.notifications.live())
        self.assertLessEqual(len(s.notifications.live()), 1000)
        self.assertTrue(s.shell.alive())

    def test_a_server_without_actions_gets_no_actions_and_plain_text(self):
        s = Session(self, caps="body")
        s.notify("Plain", "x < y", "alpha")
        note = s.wait_notify(lambda n: n["summary"] == "Plain", "the notification")
        self.assertEqual(note["actions"], [])
        self.assertEqual(note["body"], "x < y")
        self.assertEqual(note["hints"]["desktop-entry"], "io.vantel.Desktop")


def two_bots_notified(s):
    """Has the page notify for bots b1 and b2; returns the server's record of each."""
    s.notify("From b1", "hello", "b1")
    s.notify("From b2", "hello", "b2")
    return (s.wait_notify(lambda n: n["summary"] == "From b1", "b1's notification"),
            s.wait_notify(lambda n: n["summary"] == "From b2", "b2's notification"))


class ClickTest(unittest.TestCase):
    def test_a_click_shows_the_window_and_opens_the_bot(self):
        s = Session(self, window_manager=True)
        b1, b2 = two_bots_notified(s)
        for number, (action, note, bot) in enumerate([("default", b1, "b1"), ("Öffnen", b2, "b2")], 1):
            with self.subTest(action):
                s.hide_window()
                self.assertTrue(s.notifications.invoke(note["id"], action))
                s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to come back")
                opened = s.server.reports.wait("open_bot", count=number)
                self.assertEqual(opened[-1]["data"], bot)

    def test_only_the_notification_server_is_heard(self):
        s = Session(self)
        b1, b2 = two_bots_notified(s)
        # Another client of the bus sends a click on b1 straight to the shell; then the
        # server reports a real click on b2. The shell sees them in that order.
        self.assertTrue(s.notifications.spoof(b1["id"]))
        self.assertTrue(s.notifications.invoke(b2["id"]))
        s.server.reports.wait("open_bot", where=lambda d: d == "b2")
        self.assertEqual([r["data"] for r in s.server.reports.of("open_bot")], ["b2"])


    def test_a_click_reported_twice_opens_the_bot_once(self):
        s = Session(self)
        s.notify("From b1", "first", "b1")
        first = s.wait_notify(lambda n: n["summary"] == "From b1", "b1's notification")
        s.notify("From b1 again", "second", "b1")
        again = s.wait_notify(lambda n: n["summary"] == "From b1 again", "b1's replacement")
        self.assertEqual(again["id"], first["id"])
        # One click on the replacement, reported twice; then a click on b2. Both come from
        # the server's one connection, so the shell hears them in that order: once b2 has
        # opened, a second opening of b1 would have come before it.
        self.assertTrue(s.notifications.invoke(again["id"], times=2))
        s.notify("From b2", "hello", "b2")
        b2 = s.wait_notify(lambda n: n["summary"] == "From b2", "b2's notification")
        self.assertTrue(s.notifications.invoke(b2["id"]))
        s.server.reports.wait("open_bot", where=lambda d: d == "b2")
        self.assertEqual([r["data"] for r in s.server.reports.of("open_bot")], ["b1", "b2"])
        # The next note for b1 takes the same id and is a notification of its own: clicked again.
        s.notify("From b1 later", "third", "b1")
        s.wait_notify(lambda n: n["summary"] == "From b1 later", "b1's next replacement")
        self.assertTrue(s.notifications.invoke(again["id"], times=2))
        s.server.reports.wait("open_bot", count=3)
        s.notify("From b2 later", "hello", "b2")
        s.wait_notify(lambda n: n["summary"] == "From b2 later", "b2's replacement")
        self.assertTrue(s.notifications.invoke(b2["id"]))
        s.server.reports.wait("open_bot", count=4)
        self.assertEqual([r["data"] for r in s.server.reports.of("open_bot")], ["b1", "b2", "b1", "b2"])


class GtkNotificationsTest(unittest.TestCase):
    """Where org.gtk.Notifications has an owner (GNOME Shell), notifications go there, and a
    click comes back as the app's action with the click's time as startup id."""

    def test_one_per_bot_a_click_opens_the_bot_and_quit_withdraws_them(self):
        s = Session(self, window_manager=True, gtk="on")
        s.notify("From b1", "a < b", "b1")
        s.desktop.wait_until(lambda: s.notifications.gtk_live() == ["bot-b1"], message="b1's notification")
        first = s.notifications.gtk_calls("AddNotification")[0]
        self.assertEqual(first["app_id"], "io.vantel.Desktop")
        note = first["notification"]
        self.assertEqual((note["title"], note["body"]), ("From b1", "a < b"))  # plain text, no markup
        self.assertEqual((note["default-action"], note["default-action-target"]), ("app.open-bot", "b1"))
        self.assertEqual(note["buttons"], [{"label": "Öffnen", "action": "app.open-bot", "target": "b1"}])
        self.assertEqual(note["icon"][0], "themed")
        self.assertIn("io.vantel.Desktop", note["icon"][1])
        s.notify("From b1 again", "", "b1")
        s.notify("From b2", "", "b2")
        s.desktop.wait_until(lambda: len(s.notifications.gtk_calls("AddNotification")) == 3, message="three sent")
        self.assertEqual(s.notifications.gtk_live(), ["bot-b1", "bot-b2"])
        self.assertEqual(s.notifications.notifies(), [])  # nothing the freedesktop way

        # A click while the window is minimized: the bot opens and the window comes back.
        s.hide_window()
        self.assertTrue(s.notifications.activate_gtk("bot-b2", "_TIME1234"))
        self.assertEqual(s.server.reports.wait("open_bot")[0]["data"], "b2")
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to come back")

        # Quitting takes the notifications away.
        s.server.run("window.ipc.postMessage(JSON.stringify({type: 'quit'}))")
        self.assertEqual(s.shell.wait(15), 0)
        self.assertEqual(s.notifications.gtk_live(), [])
        self.assertEqual(sorted(c["id"] for c in s.notifications.gtk_calls("RemoveNotification")), ["bot-b1", "bot-b2"])

    def test_a_refused_notification_goes_the_freedesktop_way(self):
        s = Session(self, gtk="refuse")
        s.notify("From b1", "hi", "b1")
        note = s.wait_notify(lambda n: n["summary"] == "From b1", "the freedesktop notification")
        self.assertEqual(note["actions"], ["default", "Öffnen"])
        self.assertEqual(len(s.notifications.gtk_calls("AddNotification")), 1)
        self.assertIn("refused the notification", s.shell.stderr())


class DunstTest(unittest.TestCase):
    """Against a real notification daemon, which sends its clicks to the posting connection only."""

    def test_a_click_in_dunst_opens_the_bot(self):
        if not shutil.which("dunst"):
            self.skipTest("dunst is not installed")
        desktop = Desktop(window_manager=True)
        server = AppServer()
        self.addCleanup(desktop.close)
        self.addCleanup(server.close)
        config = os.path.join(desktop.tmp, "dunstrc")
        with open(config, "w") as f:
            f.write("[global]\n    mouse_left_click = do_action, close_current\n[urgency_normal]\n    timeout = 0\n")
        dunst = subprocess.Popen(["dunst", "-config", config], env=desktop.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (dunst.terminate(), dunst.wait(5)))
        ctl = lambda *a: subprocess.run(["dunstctl", *a], env=desktop.env, capture_output=True, text=True)  # noqa: E731
        desktop.wait_until(lambda: ctl("count", "displayed").returncode == 0, message="dunst on the bus")
        shell = Shell(desktop, server.url("notifications.html"))
        self.addCleanup(shell.close)
        server.reports.wait("ready")
        server.run("vantelDesktop.notify({title: 'From b7', body: 'hi', bot: 'b7'})")
        desktop.wait_until(lambda: ctl("count", "displayed").stdout.strip() == "1", message="the popup")
        hide_window(desktop, server)
        self.assertEqual(ctl("action", "0").returncode, 0)
        desktop.wait_until(desktop.shell_window_visible, message="the window to come back")
        self.assertEqual(server.reports.wait("open_bot")[0]["data"], "b7")


class BadgeTest(unittest.TestCase):
    def test_the_launcher_count_follows_the_state(self):
        s = Session(self)

        def badges_after(badge, show):
            s.server.run("badge(%d, %s)" % (badge, "true" if show else "false"))

        steps = [(12, True), (12, True), (12, False), (0, True), (100, True), (0, True)]
        for badge, show in steps:
            badges_after(badge, show)
        # A last, distinct state marks the end: every signal before it has arrived then.
        badges_after(7, True)
        got = s.desktop.wait_until(
            lambda: (lambda b: b if b and b[-1]["props"].get("count") == 7 else None)(s.notifications.badges()),
            message="the badge signals")
        for signal in got:
            self.assertEqual(signal["uri"], "application://io.vantel.Desktop.desktop")
            self.assertEqual(signal["types"], {"count": "Int64", "count-visible": "Boolean"})
        # Repeats send nothing; hidden and zero are the same no-badge.
        self.assertEqual([(b["props"]["count"], b["props"]["count-visible"]) for b in got],
                         [(12, True), (0, False), (100, True), (0, False), (7, True)])

    def count_shown(self, s, count):
        """Waits for the Update signal that shows `count`."""
        s.desktop.wait_until(lambda: any(b["props"] == {"count": count, "count-visible": True}
                                         for b in s.notifications.badges()), message="the count %d" % count)

    def test_quitting_takes_the_count_off_the_launcher(self):
        quits = [
            ("the page's quit", lambda s: s.server.run("window.ipc.postMessage(JSON.stringify({type: 'quit'}))")),
            ("SIGTERM, as at logout", lambda s: s.shell.proc.send_signal(signal.SIGTERM)),
        ]
        for how, quit in quits:
            with self.subTest(how):
                s = Session(self)
                s.server.run("badge(5, true)")
                self.count_shown(s, 5)
                quit(s)
                self.assertEqual(s.shell.wait(15), 0)
                last = s.desktop.wait_until(
                    lambda: (lambda b: b if b[-1]["props"]["count-visible"] is False else None)(s.notifications.badges()),
                    message="the count to be taken down")[-1]
                self.assertEqual((last["uri"], last["props"]["count"]), ("application://io.vantel.Desktop.desktop", 0))
                s.close()

        # Nothing was shown: quitting sends nothing.
        s = Session(self)
        s.server.run("badge(0, true)")
        s.server.run("window.ipc.postMessage(JSON.stringify({type: 'quit'}))")
        self.assertEqual(s.shell.wait(15), 0)
        self.assertEqual(s.notifications.badges(), [])

    def test_a_dock_that_starts_later_gets_the_count(self):
        s = Session(self)
        s.server.run("badge(9, true)")
        self.count_shown(s, 9)
        sent = len(s.notifications.badges())

        # A dock starts: it takes the name docks own, and the shell sends the count again.
        dock = dbus.bus.BusConnection(s.desktop.bus_address)
        self.addCleanup(dock.close)
        self.assertEqual(dock.request_name("com.canonical.Unity", dbus.bus.NAME_FLAG_DO_NOT_QUEUE),
                         dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)
        again = s.desktop.wait_until(lambda: s.notifications.badges()[sent:], message="the count sent again")
        self.assertEqual([(b["uri"], b["props"]) for b in again],
                         [("application://io.vantel.Desktop.desktop", {"count": 9, "count-visible": True})])

        # A dock may also ask the entry, at the path the signals come from.
        def query():
            reply = dock.call_blocking("io.vantel.Desktop", again[0]["path"], "com.canonical.Unity.LauncherEntry",
                                       "Query", "", ())
            return {str(k): (bool(v) if isinstance(v, dbus.Boolean) else int(v)) for k, v in reply.items()}

        self.assertEqual(query(), {"count": 9, "count-visible": True})
        s.server.run("badge(0, true)")
        s.desktop.wait_until(lambda: query() == {"count": 0, "count-visible": False}, message="the count gone")

        # A dock that restarts while no count is shown is sent nothing.
        seen = len(s.notifications.badges())
        dock.release_name("com.canonical.Unity")
        self.assertEqual(dock.request_name("com.canonical.Unity", dbus.bus.NAME_FLAG_DO_NOT_QUEUE),
                         dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)
        # The bus told the shell of the new owner before it passes on this call, so once
        # the answer is here the shell has seen the dock come back (and sent it nothing).
        self.assertEqual(query(), {"count": 0, "count-visible": False})
        self.assertEqual(s.notifications.badges()[seen:], [])
        s.server.run("badge(3, true)")
        self.count_shown(s, 3)
        self.assertEqual([b["props"]["count"] for b in s.notifications.badges()[seen:]], [3])


if __name__ == "__main__":
    unittest.main()
