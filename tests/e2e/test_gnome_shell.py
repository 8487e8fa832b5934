"""The shell on a whole GNOME Shell 43 desktop (gnome_shell.py): with the AppIndicator
extension, as Ubuntu ships it, and stock, without. Real clicks through GNOME Shell's own
seat on its top bar, the item's menu and the notification banners; the witness is mutter's
own list of windows (minimized, focused, asking for attention)."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnome_shell import GnomeShellDesktop  # noqa: E402
from harness import VANTEL, AppServer, Shell  # noqa: E402
from test_window import OTHER_WINDOW  # noqa: E402

OPEN = "Vantel öffnen"
BOTS = [{"id": "anna", "name": "Anna", "color": "#1e90ff", "unread": True, "running": False}]


class GnomeSession:
    def __init__(self, test, appindicator=True, desktop_entry=True):
        self.desktop = GnomeShellDesktop(appindicator=appindicator, vantel=VANTEL, desktop_entry=desktop_entry)
        self.server = None
        self.shell = None
        self.other = None
        self.closed = False
        test.addCleanup(self.close)
        self.server = AppServer()
        self.shell = Shell(self.desktop, self.server.url("tray.html"))
        self.server.reports.wait("ready", timeout=30)
        self.desktop.wait_until(lambda: self.window() and not self.window()["minimized"], message="the window")

    def window(self):
        return self.desktop.window()

    def state(self, bots=BOTS, badge=0):
        self.server.run("vantelDesktop.state(%s)" % json.dumps(
            {"bots": bots, "badge": badge, "notifications": True, "tray": True, "show_badge": True}))
        self.server.window_state()

    def opened(self):
        return [r["data"]["detail"] for r in self.server.reports.of("event") if r["data"]["name"] == "vantel:open-bot"]

    def minimize(self):
        self.server.run("vantelDesktop.windowAction('minimize')")
        self.desktop.wait_until(lambda: self.window()["minimized"], message="the window minimized")

    def other_window(self):
        env = dict(self.desktop.env)
        self.other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW], env=env)
        self.desktop.wait_until(lambda: any(w["title"] == "Other" for w in self.desktop.windows()),
                                message="the other window")
        # The user clicks it: it comes to the front with the focus.
        self.desktop.eval("global.get_window_actors().map(a => a.meta_window).find(w => w.get_title() == 'Other')"
                          ".activate(global.get_current_time()); true")
        self.desktop.wait_until(lambda: any(w["title"] == "Other" and w["focused"] for w in self.desktop.windows()),
                                message="the other window focused")

    def tray_entry(self, label):
        """Opens the item's menu with a click in the top bar and clicks the entry."""
        item = self.desktop.wait_until(self.desktop.tray_item, message="the item in the top bar")
        self.desktop.click_centre(item)
        menu = self.desktop.wait_until(self.desktop.tray_menu, message="the item's menu")
        self.desktop.click_centre(next(e for e in menu if e[0] == label)[1:])

    def click_banner(self, title):
        seen = []

        def settled():
            # The banner slides in from the top: clicked where it came to rest.
            b = self.desktop.banner()
            seen.append(b if b and b[4] == title else None)
            return seen[-1] if len(seen) >= 2 and seen[-1] is not None and seen[-1] == seen[-2] else None

        banner = self.desktop.wait_until(settled, message="the banner of " + title)
        self.desktop.click_centre(banner)

    def shown_and_focused(self):
        w = self.window()
        return w and not w["minimized"] and w["focused"]

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.other is not None and self.other.poll() is None:
            self.other.terminate()
            self.other.wait(5)
        if self.shell is not None:
            self.shell.close()
        if self.server is not None:
            self.server.close()
        self.desktop.close()


class AppIndicatorTest(unittest.TestCase):
    def test_tray_entries_raise_the_window_when_minimized_and_when_behind_another(self):
        s = GnomeSession(self)
        s.state(badge=3)
        self.assertEqual(s.window()["app"], "io.vantel.Desktop.desktop")
        s.minimize()
        s.tray_entry(OPEN)
        s.desktop.wait_until(s.shown_and_focused, timeout=10, message="the window back with the focus")
        self.assertFalse(s.window()["attention"])

        s.other_window()
        s.tray_entry("Anna \u00b7 neu")
        s.desktop.wait_until(s.shown_and_focused, timeout=10, message="the window in front of the other")
        self.assertEqual(s.opened(), ["anna"])

        # Minimized and then brought back by a bot entry: the bot opens in a window one sees.
        s.minimize()
        s.tray_entry("Anna \u00b7 neu")
        s.desktop.wait_until(s.shown_and_focused, timeout=10, message="the window back for the bot")
        self.assertEqual(s.opened(), ["anna", "anna"])

    def test_a_replaced_notification_opens_its_bot_once_per_click(self):
        # Two ways: GNOME Shell's own (org.gtk.Notifications, with the desktop entry
        # installed) and its freedesktop server (without one GNOME Shell refuses the app
        # there), which reports one click on a notification that replaced another twice.
        for entry in (True, False):
            with self.subTest(desktop_entry=entry):
                s = GnomeSession(self, desktop_entry=entry)
                s.minimize()  # GNOME Shell shows no banner for the app in front
                s.server.run("vantelDesktop.notify({title: 'From b1', body: 'one', bot: 'b1'})")
                s.desktop.wait_until(lambda: (s.desktop.banner() or [None] * 5)[4] == "From b1",
                                     message="the first banner")
                # The bot's next note takes the place of the one still shown; one click on it.
                s.server.run("vantelDesktop.notify({title: 'From b1 again', body: 'two', bot: 'b1'})")
                s.click_banner("From b1 again")
                s.server.reports.wait("event", where=lambda d: d["name"] == "vantel:open-bot")
                time.sleep(1.5)  # a second report of the click comes right after the first
                self.assertEqual(s.opened(), ["b1"])
                self.assertEqual("refused the notification" in s.shell.stderr(), not entry)
                s.close()


class StockGnomeTest(unittest.TestCase):
    def test_without_a_tray_close_minimizes_and_a_notification_opens_the_bot(self):
        s = GnomeSession(self, appindicator=False)
        s.state()
        self.assertFalse(s.desktop.name_owned("org.kde.StatusNotifierWatcher"))
        s.server.run("vantelDesktop.windowAction('close_window')")
        s.desktop.wait_until(lambda: s.window()["minimized"], message="close to minimize")
        s.server.run("vantelDesktop.notify({title: 'From b2', body: 'hi', bot: 'b2'})")
        s.click_banner("From b2")
        s.server.reports.wait("event", where=lambda d: d["name"] == "vantel:open-bot")
        self.assertEqual(s.opened(), ["b2"])
        # GNOME 43 gives the app no token for the click: the window stays minimized, asking
        # for attention, and the page, which the user still cannot see, keeps its ticks.
        self.assertTrue(s.window()["minimized"])
        clicked = time.monotonic()
        ticks = len(s.server.reports.of("tick"))
        s.server.reports.wait("tick", count=ticks + 1, timeout=25)
        self.assertLess(time.monotonic() - clicked, 25)
        self.assertTrue(s.shell.alive())


if __name__ == "__main__":
    unittest.main()
