"""The tray item end to end: the real program's indicator, seen by a stand-in panel.

sni_watcher.py owns org.kde.StatusNotifierWatcher on the desktop's private bus; the
test reads the item's properties and its dbusmenu the way a panel does and clicks
menu entries with dbusmenu Events. The page (pages/tray.html) sends the state messages
and reports the events the menu sends it.
"""
import json
import os
import re
import stat
import subprocess
import sys
import unittest

import dbus
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sni_watcher  # noqa: E402
from harness import AppServer, Desktop, Shell, shells_now  # noqa: E402

OPEN, QUIT, NOTIFY, SETTINGS = "Vantel öffnen", "Vantel beenden", "Mitteilungen", "Einstellungen \u2026"
SEP = "---"

BOTS = [
    {"id": "anna", "name": "Anna", "color": "#1e90ff", "unread": True, "running": False},
    {"id": "bert", "name": "Bert", "color": "#00FF00", "unread": True, "running": True},
    {"id": "x", "name": "a_b", "color": "nonsense", "unread": False, "running": False},
]


def decode_png(data):
    loader = GdkPixbuf.PixbufLoader.new_with_type("png")
    loader.write(data)
    loader.close()
    return loader.get_pixbuf()


def pixel(pixbuf, x, y):
    data = pixbuf.get_pixels()
    at = y * pixbuf.get_rowstride() + x * pixbuf.get_n_channels()
    return tuple(data[at:at + pixbuf.get_n_channels()])


def labels(menu):
    return [SEP if e.get("type") == "separator" else e.get("label") for e in menu]


class TraySession:
    def __init__(self, test, watcher=True, env=None, desktop=None, xembed=False):
        self.desktop = Desktop(**(desktop or {}))
        if xembed:  # an XEmbed tray, up before the shell starts
            self.desktop.procs.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100", "--height", "24"],
                env=self.desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.server = AppServer()
        self.watcher = sni_watcher.Watcher(self.desktop.bus_address) if watcher else None
        self.env = {key: value(self.desktop) for key, value in (env or {}).items()}
        self.shell = Shell(self.desktop, self.server.url("tray.html"), extra_env=self.env)
        test.addCleanup(self.close)
        self.server.reports.wait("ready")
        self.item = None

    def start_watcher(self):
        self.watcher = sni_watcher.Watcher(self.desktop.bus_address)

    def registered(self, count=1):
        try:
            name, path = self.watcher.registered(count)
        except AssertionError as e:
            raise AssertionError(str(e) + shells_now()) from None
        self.item = sni_watcher.Item(self.desktop.bus_address, name, path)
        return self.item

    def state(self, bots=(), badge=0, notifications=True, tray=True):
        message = {"bots": list(bots), "badge": badge, "notifications": notifications, "tray": tray,
                   "show_badge": True}
        self.server.run("vantelDesktop.state(%s)" % json.dumps(message))
        # The page sends it when it gets to the command; a click sent over the bus before
        # then would meet the menu of the state before (and be undone by this one).
        self.settled()

    def settled(self):
        """Waits until the shell has handled every message the page sent before."""
        self.server.window_state()

    def _when(self, read, want, message):
        """Waits until `read()` (a call to the item over the bus) gives something `want` accepts."""
        def check():
            try:
                value = read()
            except dbus.DBusException:
                return None
            return value if want(value) else None
        return self.desktop.wait_until(check, timeout=15, message=message)

    def menu_when(self, want, message):
        return self._when(self.item.menu, want, message)

    def props_when(self, want, message):
        return self._when(self.item.properties, want, message)

    def exported(self):
        try:
            self.item.properties()
            return True
        except dbus.DBusException:
            return False

    def gone(self):
        try:
            return self.item.properties().get("Status") == "Passive"
        except dbus.DBusException:
            return True

    def click(self, menu, label, wait_reply=True):
        self.item.click(next(e["id"] for e in menu if e.get("label") == label), wait_reply)

    def events(self):
        return [(r["data"]["name"], r["data"]["detail"]) for r in self.server.reports.of("event")]

    def wait_event(self, name, count=1):
        return self.server.reports.wait("event", count=count, where=lambda d: d["name"] == name)[-1]["data"]["detail"]

    def close(self):
        self.shell.close()
        if self.watcher:
            self.watcher.close()
        self.server.close()
        self.desktop.close()


class MenuFollower:
    """A panel that keeps its copy of the menu: it hears the menu's signals (on a
    connection of its own, dispatched while the test waits) and reads layouts with their
    revision."""

    def __init__(self, bus_address, name, path):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(bus_address, flags, None, None)
        self.name, self.path = name, path
        self.signals = []
        self.conn.signal_subscribe(name, "com.canonical.dbusmenu", None, path, None, Gio.DBusSignalFlags.NONE,
                                   lambda _c, _s, _p, _i, signal, args: self.signals.append((signal, args.unpack())))

    def next(self, signal):
        """The first signal of that name heard and not taken yet, or None."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        for at, (name, args) in enumerate(self.signals):
            if name == signal:
                del self.signals[: at + 1]
                return args
        return None

    def call(self, method, signature, args, interface="com.canonical.dbusmenu"):
        reply = self.conn.call_sync(self.name, self.path, interface, method, GLib.Variant(signature, args), None,
                                    Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack()

    def layout(self, names=()):
        revision, (_root, _props, children) = self.call("GetLayout", "(iias)", (0, -1, list(names)))
        return revision, children


def menu_icon_size():
    """The theme's menu icon size (GTK's, as the fallback menu and dbusmenu's client use it)."""
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0'); "
                        "from gi.repository import Gtk; print(Gtk.icon_size_lookup(Gtk.IconSize.MENU)[1])"],
                       capture_output=True, text=True, check=True)
    return int(r.stdout)


def colour_extent(desktop, window, colour, near=40):
    """(width, height) of the box around the pixels of about that colour in a screenshot
    of the X window, or None when it shows none."""
    ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=desktop.env,
                         capture_output=True).stdout
    if not ppm.startswith(b"P6"):
        return None
    head = ppm.split(maxsplit=4)
    w, h, data = int(head[1]), int(head[2]), head[4]
    xs, ys = [], []
    for at in range(0, min(len(data), w * h * 3), 3):
        if all(abs(data[at + i] - colour[i]) <= near for i in range(3)):
            xs.append((at // 3) % w)
            ys.append((at // 3) // w)
    if not xs:
        return None
    return max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def icon_file(props):
    return os.path.join(props["IconThemePath"], props["IconName"] + ".png")


class TrayTest(unittest.TestCase):
    def test_menu_title_icon_clicks_removal_and_quit(self):
        s = TraySession(self)
        item = s.registered()

        # At the start: no bots, no count, the icon, the category and the status.
        props = item.properties()
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["Category"], "Communications")
        self.assertEqual(props["Title"], "Vantel")
        self.assertEqual(props["XAyatanaLabel"], "")
        self.assertEqual(labels(s.menu_when(lambda m: len(m) == 3, "the first menu")), [OPEN, SEP, QUIT])

        # The icon: a PNG in a folder only this user can enter, under the runtime folder.
        first_icon = icon_file(props)
        folder = props["IconThemePath"]
        self.assertEqual(os.path.dirname(folder), s.desktop.env["XDG_RUNTIME_DIR"])
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        with open(first_icon, "rb") as f:
            icon = decode_png(f.read())
        self.assertEqual((icon.get_width(), icon.get_height()), (36, 36))
        self.assertTrue(icon.get_has_alpha())
        # Light inside the star, dark along its rim, clear in the corners: visible on any panel.
        values = [pixel(icon, x, y) for y in range(36) for x in range(36)]
        self.assertTrue(any(p[3] == 255 and min(p[:3]) >= 230 for p in values))
        self.assertTrue(any(p[3] >= 200 and max(p[:3]) <= 60 for p in values))
        self.assertEqual(pixel(icon, 0, 0)[3], 0)

        # Bots and a count.
        s.state(BOTS, badge=3)
        menu = s.menu_when(lambda m: len(m) == 10, "the menu with bots")
        self.assertEqual(labels(menu), [OPEN, SEP, "Anna \u00b7 neu", "Bert \u00b7 schreibt \u2026",
                                        # dbusmenu marks mnemonics with "_"; a plain one goes doubled
                                        "a__b", SEP, NOTIFY, SETTINGS, SEP, QUIT])
        check = menu[6]
        self.assertEqual((check.get("toggle-type"), check.get("toggle-state")), ("checkmark", 1))
        for entry, colour in zip(menu[2:5], [(30, 144, 255), (0, 255, 0), (150, 150, 150)]):
            dot = decode_png(entry["icon-data"])
            self.assertEqual((dot.get_width(), dot.get_height()), (32, 32))
            self.assertEqual(pixel(dot, 15, 15), colour + (255,), entry["label"])
        for entry in menu:
            self.assertNotEqual(entry.get("enabled"), False, entry)
        props = s.props_when(lambda p: p["XAyatanaLabel"] == "3", "the count as label")
        self.assertEqual(props["Title"], "Vantel (3)")
        self.assertEqual(icon_file(props), first_icon, "the icon stays as it is")

        # A click on a bot opens it; building the menus sent nothing else to the page.
        s.click(menu, "Bert \u00b7 schreibt \u2026")
        self.assertEqual(s.wait_event("vantel:open-bot"), "bert")
        self.assertEqual(s.events(), [("vantel:open-bot", "bert")])

        # The notification switch: the page hears the new value, the mark flips by itself.
        s.click(menu, NOTIFY)
        self.assertIs(s.wait_event("vantel:notifications"), False)
        s.menu_when(lambda m: m[6].get("toggle-state") == 0, "the mark to clear")
        s.click(menu, SETTINGS)
        self.assertIsNone(s.wait_event("vantel:open-settings"))

        # The page confirms the switch and the count goes to 0: no label, plain title.
        s.state(BOTS, badge=0, notifications=False)
        props = s.props_when(lambda p: p["XAyatanaLabel"] == "", "the count to go")
        self.assertEqual(props["Title"], "Vantel")
        self.assertEqual(s.menu_when(lambda m: len(m) == 10, "the menu")[6].get("toggle-state"), 0)

        # Off: the item leaves the panel and its icon file goes.
        s.state(BOTS, badge=4, notifications=False, tray=False)
        s.desktop.wait_until(s.gone, timeout=15, message="the item to leave")
        s.desktop.wait_until(lambda: not os.path.exists(first_icon), message="the old icon file to go")

        # On again: a new item with the current bots and count, and a new icon file.
        s.state(BOTS, badge=4, notifications=False, tray=True)
        item = s.registered(2)
        props = s.props_when(lambda p: p["Status"] == "Active" and p["XAyatanaLabel"] == "4", "the new item")
        self.assertEqual(props["Title"], "Vantel (4)")
        second_icon = icon_file(props)
        self.assertNotEqual(second_icon, first_icon)
        self.assertTrue(os.path.isfile(second_icon))
        self.assertEqual([n for n in os.listdir(props["IconThemePath"]) if n.endswith(".png")],
                         [os.path.basename(second_icon)])
        menu = s.menu_when(lambda m: len(m) == 10, "the menu of the new item")
        self.assertEqual(labels(menu)[2], "Anna \u00b7 neu")
        self.assertEqual(menu[6].get("toggle-state"), 0)
        s.click(menu, "Anna \u00b7 neu")
        self.assertEqual(s.wait_event("vantel:open-bot", count=2), "anna")

        # Quit from the menu: the program ends with status 0.
        s.click(menu, QUIT, wait_reply=False)
        self.assertEqual(s.shell.wait(15), 0)

        # Quitting takes the icon folder away. One left by a crash (made here as a crash
        # leaves it) is cleared by the next run.
        folder = props["IconThemePath"]
        self.assertFalse(os.path.exists(folder))
        os.mkdir(folder, 0o700)
        with open(os.path.join(folder, "icon-9.png"), "wb") as f:
            f.write(b"stale")
        again = Shell(s.desktop, s.server.url("tray.html"))
        self.addCleanup(again.close)
        s.server.reports.wait("ready", count=2)
        s.desktop.wait_until(lambda: not os.path.exists(folder), message="the stale folder to go")
        self.assertEqual(s.watcher.registered(3)[1], item.path)

    def test_menu_follows_every_change_of_the_bots(self):
        # The item changes its menu entry by entry; each step must read back, over
        # dbusmenu, exactly as a fresh menu of the same bots would, and clicks must reach
        # the bot an entry shows now.
        s = TraySession(self)
        s.registered()
        s.menu_when(lambda m: len(m) == 3, "the first menu")
        anna, bert, x = BOTS
        carl = {"id": "carl", "name": "Carl", "color": "#ff0000", "unread": False, "running": True}
        blue, green, grey, red = (30, 144, 255), (0, 255, 0), (150, 150, 150), (255, 0, 0)
        steps = [
            ("bots", [anna, bert, x], [("Anna \u00b7 neu", blue), ("Bert \u00b7 schreibt \u2026", green), ("a__b", grey)]),
            ("reversed", [x, bert, anna], [("a__b", grey), ("Bert \u00b7 schreibt \u2026", green), ("Anna \u00b7 neu", blue)]),
            ("one removed", [x, anna], [("a__b", grey), ("Anna \u00b7 neu", blue)]),
            ("renamed and recoloured", [x, dict(anna, name="Anni", color="#ff0000", unread=False)],
             [("a__b", grey), ("Anni", red)]),
            ("one put in first", [carl, x, anna], [("Carl \u00b7 schreibt \u2026", red), ("a__b", grey), ("Anna \u00b7 neu", blue)]),
            ("none", [], []),
            ("one again", [bert], [("Bert \u00b7 schreibt \u2026", green)]),
        ]
        for name, bots, want in steps:
            with self.subTest(name):
                s.state(bots, badge=len(bots))
                wanted = [OPEN] + ([SEP] + [label for label, _ in want] + [SEP, NOTIFY, SETTINGS] if want else []) + [SEP, QUIT]
                menu = s.menu_when(lambda m: labels(m) == wanted, "the menu after: " + name)
                for entry, (label, colour) in zip(menu[2:], want):
                    dot = decode_png(entry["icon-data"])
                    self.assertEqual(pixel(dot, 15, 15), colour + (255,), label)
                for entry in menu:
                    self.assertNotEqual(entry.get("enabled"), False, entry)
                    self.assertNotEqual(entry.get("visible"), False, entry)
                    self.assertEqual("icon-data" in entry, entry.get("label") in [label for label, _ in want], entry)
                # A click on each bot opens the bot that entry shows now.
                for (label, _), bot in zip(want, bots):
                    count = len(s.server.reports.of("event")) + 1
                    s.click(menu, label)
                    got = s.server.reports.wait("event", count=count)[-1]["data"]
                    self.assertEqual((got["name"], got["detail"]), ("vantel:open-bot", bot["id"]), label)

        # The switch: the click clears the mark; a page that keeps notifications on
        # sets it again, though the menu it sends is the one shown before the click.
        s.state([bert], notifications=True)
        menu = s.menu_when(lambda m: len(m) == 8, "the menu")
        s.click(menu, NOTIFY)
        self.assertIs(s.wait_event("vantel:notifications"), False)
        s.menu_when(lambda m: m[4].get("toggle-state") == 0, "the mark to clear")
        s.state([bert], notifications=True)
        s.menu_when(lambda m: m[4].get("toggle-state") == 1, "the mark to come back")
        self.assertTrue(s.shell.alive())

    def test_many_bots_changed_at_once(self):
        # A change of most of a long menu is made on the tree while the server does not
        # follow it, which then takes the tree back whole: the panel must read the same
        # menu, with entries that answer clicks, as after a few small steps.
        s = TraySession(self)
        s.registered()
        s.menu_when(lambda m: len(m) == 3, "the first menu")
        colours = {"#1e90ff": (30, 144, 255), "#00ff00": (0, 255, 0), "#ff0000": (255, 0, 0)}

        def bots(prefix, order):
            return [{"id": "b%d" % i, "name": "%s_%d" % (prefix, i), "color": list(colours)[i % 3],
                     "unread": False, "running": False} for i in order]

        steps = [("from none", bots("Bot", range(40))), ("reversed", bots("Bot", range(39, -1, -1))),
                 ("all renamed", bots("Neu", range(40))), ("all but one gone", bots("Neu", [7]))]
        for name, now in steps:
            with self.subTest(name):
                s.state(now)
                names = [b["name"].replace("_", "__") for b in now]
                wanted = [OPEN, SEP] + names + [SEP, NOTIFY, SETTINGS, SEP, QUIT]
                menu = s.menu_when(lambda m: labels(m) == wanted, "the menu after: " + name)
                for entry, bot in zip(menu[2:], now):
                    self.assertEqual(pixel(decode_png(entry["icon-data"]), 15, 15), colours[bot["color"]] + (255,),
                                     entry["label"])
                self.assertEqual(menu[len(now) + 3].get("toggle-state"), 1)
                self.assertEqual(len({e["id"] for e in menu}), len(menu))
                for index in sorted({0, len(now) // 2, len(now) - 1}):
                    count = len(s.server.reports.of("event")) + 1
                    s.click(menu, wanted[2 + index])
                    got = s.server.reports.wait("event", count=count)[-1]["data"]
                    self.assertEqual((got["name"], got["detail"]), ("vantel:open-bot", now[index]["id"]), name)
        self.assertTrue(s.shell.alive())

    def test_state_beyond_its_bounds_is_refused_and_memory_stays_small(self):
        s = TraySession(self)
        s.registered()
        s.menu_when(lambda m: len(m) == 3, "the first menu")

        def send(count, name_bytes=8):
            # Made by the page itself: 100,000 bots are about 10 MB of message.
            s.server.run("vantelDesktop.state({bots: Array.from({length: %d}, (_, i) => ({id: 'b' + i, "
                         "name: ('Bot ' + i).padEnd(%d, '.'), color: '#1e90ff', unread: i %% 2 == 0, "
                         "running: false})), badge: 0, notifications: true, tray: true, show_badge: true})"
                         % (count, name_bytes))
            s.settled()

        def peak_kib():
            with open("/proc/%d/status" % s.shell.proc.pid) as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

        # The most bots a state may hold, each with the longest name: all in the menu.
        send(1000, 1024)
        menu = s.menu_when(lambda m: len(m) == 1000 + 7, "the menu of 1,000 bots")
        self.assertEqual(menu[2]["label"], ("Bot 0".ljust(1024, ".")) + " \u00b7 neu")
        before = peak_kib()
        for count, name_bytes in ((100000, 100), (1001, 8), (1, 1025)):
            with self.subTest(bots=count, name_bytes=name_bytes):
                send(count, name_bytes)
                # Refused whole: the menu is the one before.
                self.assertEqual(s.item.menu(), menu)
        # A state ten times the size of the largest one allowed never got as far as the tray.
        self.assertLess(peak_kib() - before, 128 * 1024)
        self.assertTrue(s.shell.alive())

    def test_changes_reach_a_panel_that_follows_the_signals(self):
        # Panels keep their copy of the menu and change it by its signals: the properties
        # of entries changed in place, and a new layout when entries come or go.
        s = TraySession(self)
        item = s.registered()
        s.state(BOTS)
        menu = s.menu_when(lambda m: len(m) == 10, "the menu")
        panel = MenuFollower(s.desktop.bus_address, item.name, item.properties()["Menu"])

        s.state([BOTS[0], dict(BOTS[1], name="Ber_ta"), BOTS[2]])
        updated, removed = s.desktop.wait_until(lambda: panel.next("ItemsPropertiesUpdated"), message="the new label")
        self.assertEqual((updated, removed), ([(menu[3]["id"], {"label": "Ber__ta \u00b7 schreibt \u2026"})], []))

        s.click(menu, NOTIFY)
        updated, removed = s.desktop.wait_until(lambda: panel.next("ItemsPropertiesUpdated"), message="the mark")
        self.assertEqual((updated, removed), ([(menu[6]["id"], {"toggle-state": 0})], []))

        before, _ = panel.layout()
        carl = {"id": "carl", "name": "Carl", "color": "#ff0000", "unread": False, "running": False}
        s.state([BOTS[0], dict(BOTS[1], name="Ber_ta"), BOTS[2], carl], notifications=False)
        revision, parent = s.desktop.wait_until(lambda: panel.next("LayoutUpdated"), message="the new layout")
        self.assertEqual(parent, 0)
        self.assertGreater(revision, before)
        read, children = panel.layout()
        self.assertEqual(read, revision)
        self.assertEqual([c[1].get("label") for c in children][2:6], ["Anna \u00b7 neu", "Ber__ta \u00b7 schreibt \u2026",
                                                                     "a__b", "Carl"])
        # The entries that stayed kept their ids: the panel's copy of them stays right.
        self.assertEqual([c[0] for c in children][:5], [e["id"] for e in menu[:5]])

    def test_menu_answers_the_other_calls_panels_make(self):
        # Besides whole layouts and single clicks, panels read some properties of some
        # entries, send clicks in groups and ask before showing the menu.
        s = TraySession(self)
        item = s.registered()
        s.state(BOTS[:2])
        menu = s.menu_when(lambda m: len(m) == 9, "the menu")
        panel = MenuFollower(s.desktop.bus_address, item.name, item.properties()["Menu"])
        anna, bert = menu[2]["id"], menu[3]["id"]
        gone = max(e["id"] for e in menu) + 1000

        self.assertEqual(panel.call("GetGroupProperties", "(aias)", ([anna, gone, bert], ["label", "toggle-type"])),
                         ([(anna, {"label": "Anna \u00b7 neu"}), (bert, {"label": "Bert \u00b7 schreibt \u2026"})],))
        self.assertEqual(panel.call("GetProperty", "(is)", (menu[5]["id"], "toggle-state")), (1,))
        _, children = panel.layout(["label"])
        self.assertEqual({key for child in children for key in child[1]}, {"label"})
        self.assertEqual(panel.call("Get", "(ss)", ("com.canonical.dbusmenu", "Version"),
                                    interface="org.freedesktop.DBus.Properties"), (3,))
        self.assertEqual(panel.call("AboutToShow", "(i)", (0,)), (False,))

        zero = GLib.Variant("i", 0)
        self.assertEqual(panel.call("EventGroup", "(a(isvu))", ([(gone, "clicked", zero, 0), (bert, "clicked", zero, 0)],)),
                         ([gone],))
        self.assertEqual(s.wait_event("vantel:open-bot"), "bert")
        for method, signature, args in [("Event", "(isvu)", (gone, "clicked", zero, 0)),
                                        ("GetProperty", "(is)", (anna, "toggle-state")),
                                        ("GetLayout", "(iias)", (gone, -1, []))]:
            with self.subTest(method), self.assertRaises(GLib.Error):
                panel.call(method, signature, args)
        self.assertEqual(s.events(), [("vantel:open-bot", "bert")])

    def test_fallback_icon_opens_a_menu_of_the_served_entries(self):
        # With only an XEmbed tray the item is a GtkStatusIcon there; a click on it opens a
        # GtkMenu made from the served entries, whose clicks act as the panel's do. The
        # served menu is read where the shell serves it, with no panel to announce it.
        s = TraySession(self, watcher=False, desktop={"window_manager": True}, xembed=True)
        s.state(BOTS[:1], badge=1)

        def icon():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=s.desktop.env, capture_output=True,
                                  text=True).stdout
            for line in tree.splitlines():
                found = re.search(r'"Vantel \(1\)": \("io.vantel.Desktop" .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)',
                                  line)
                if found and int(found.group(1)) < 64:
                    return [int(v) for v in found.groups()]
            return None
        def visible_windows():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "io.vantel.Desktop"],
                                   env=s.desktop.env, capture_output=True, text=True).stdout
            return set(found.split())
        width, height, x, y = s.desktop.wait_until(icon, message="the icon in the XEmbed tray")
        bus = dbus.bus.BusConnection(s.desktop.bus_address)
        daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        name = next(n for n in daemon.ListNames(dbus_interface="org.freedesktop.DBus") if n.startswith(":") and
                    daemon.GetConnectionUnixProcessID(n, dbus_interface="org.freedesktop.DBus") == s.shell.proc.pid)
        served = MenuFollower(s.desktop.bus_address, name, "/org/ayatana/NotificationItem/io_vantel_Desktop/Menu")
        self.assertEqual([c[1].get("toggle-state") for c in served.layout()[1]][4], 1)

        # The bot's dot is drawn at the menu icon size, as panels draw the served picture.
        shown = visible_windows()
        s.desktop.xdotool("mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        menu_window = s.desktop.wait_until(lambda: visible_windows() - shown, message="the menu to open").pop()
        fill = s.desktop.wait_until(lambda: colour_extent(s.desktop, menu_window, (0x1E, 0x90, 0xFF)),
                                    message="Anna's dot in the menu")
        size = menu_icon_size()
        # The fill is 19 of the picture's 32 pixels wide; its rim blends when scaled.
        for extent in fill:
            self.assertLessEqual(abs(extent - 19 * size / 32), 2, "%r for a %d pixel menu icon" % (fill, size))
        s.desktop.xdotool("key", "Escape")
        s.desktop.wait_until(lambda: menu_window not in visible_windows(), message="the menu to close")

        # The menu: "Vantel öffnen", Anna, "Mitteilungen", ... (separators are skipped).
        for keys, event, detail in [(["Down", "Down"], "vantel:open-bot", "anna"),
                                    (["Down", "Down", "Down"], "vantel:notifications", False)]:
            with self.subTest(event):
                count = len(s.server.reports.of("event")) + 1
                shown = visible_windows()
                s.desktop.xdotool("mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
                s.desktop.wait_until(lambda: visible_windows() > shown, message="the menu to open")
                s.desktop.xdotool("key", "--delay", "100", *keys, "Return")
                got = s.server.reports.wait("event", count=count)[-1]["data"]
                self.assertEqual((got["name"], got["detail"]), (event, detail))
        # The switch's click cleared the mark of the served entry too.
        s.desktop.wait_until(lambda: [c[1].get("toggle-state") for c in served.layout()[1]][4] == 0,
                             message="the served mark to clear")
        self.assertTrue(s.shell.alive())

    def test_item_appears_when_a_panel_starts_later(self):
        # Until a panel starts, the library falls back to an XEmbed tray icon; that must
        # not need image loaders, which a session without shared data (no MIME database) lacks.
        for case, desktop in [("usual session", {}), ("no shared data", {"no_wm_schema": True})]:
            with self.subTest(case):
                s = TraySession(self, watcher=False, desktop=desktop)
                s.state(BOTS[:1], badge=5)
                s.settled()
                # No more state messages from here on: the item made without a panel must
                # show up by itself once one starts.
                s.start_watcher()
                item = s.registered()
                props = s.props_when(lambda p: p["XAyatanaLabel"] == "5", "the count on the late item")
                self.assertEqual((props["Status"], props["Title"]), ("Active", "Vantel (5)"))
                menu = s.menu_when(lambda m: len(m) == 8, "the menu")
                self.assertEqual(labels(menu)[2], "Anna \u00b7 neu")
                self.assertTrue(os.path.isfile(icon_file(item.properties())))
                s.click(menu, "Anna \u00b7 neu")
                self.assertEqual(s.wait_event("vantel:open-bot"), "anna")
                self.assertTrue(s.shell.alive())

    def test_item_leaves_the_bus_comes_back_and_reaches_a_restarted_panel(self):
        s = TraySession(self)
        s.state(BOTS[:1], badge=2)
        s.registered()
        props = s.props_when(lambda p: p["Status"] == "Active" and p["XAyatanaLabel"] == "2", "the item")
        self.assertEqual(props["Title"], "Vantel (2)")

        # Off and on again: the first item leaves the bus, so the second can take its path.
        s.state(BOTS[:1], badge=3, tray=False)
        s.desktop.wait_until(lambda: not s.exported(), timeout=15, message="the item's object to go")
        s.state(BOTS[:1], badge=3, tray=True)
        s.registered(2)
        s.props_when(lambda p: p["Status"] == "Active" and p["XAyatanaLabel"] == "3", "the second item")
        self.assertNotIn("could not be put on the bus", s.shell.stderr())

        # The panel restarts: the new watcher knows nothing of the item until it is told.
        s.watcher.close()
        s.start_watcher()
        s.registered()
        props = s.props_when(lambda p: p["Status"] == "Active" and p["XAyatanaLabel"] == "3", "the item, again")
        self.assertEqual(props["Title"], "Vantel (3)")
        menu = s.menu_when(lambda m: len(m) == 8, "the menu")
        s.click(menu, "Anna \u00b7 neu")
        self.assertEqual(s.wait_event("vantel:open-bot"), "anna")

    def test_open_and_middle_click_show_the_hidden_window(self):
        s = TraySession(self, env={"VANTEL_HIDDEN": lambda d: "1"})
        s.registered()
        menu = s.menu_when(lambda m: len(m) == 3, "the menu")
        self.assertFalse(s.desktop.shell_window_visible())
        s.click(menu, OPEN)
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to show")
        # Closed by the page's own close control: hidden, the shell keeps running.
        s.server.run("vantelDesktop.windowAction('close_window')")
        s.desktop.wait_until(lambda: not s.desktop.shell_window_visible(), message="the window to hide")
        s.item.secondary_activate()
        s.desktop.wait_until(s.desktop.shell_window_visible, message="the window to show again")
        self.assertTrue(s.shell.alive())

    def test_icon_folder_without_a_private_runtime_folder(self):
        def shared_runtime(desktop):
            path = os.path.join(desktop.tmp, "shared-run")
            os.makedirs(path)
            os.chmod(path, 0o755)
            return path

        def tmp(desktop):
            path = os.path.join(desktop.tmp, "tmp")
            os.makedirs(path)
            os.chmod(path, 0o1777)
            return path

        for case, runtime in [("no runtime folder", lambda d: ""), ("one others can read", shared_runtime)]:
            with self.subTest(case):
                s = TraySession(self, env={"XDG_RUNTIME_DIR": runtime, "TMPDIR": tmp})
                s.registered()
                props = s.item.properties()
                folder = props["IconThemePath"]
                # A fresh folder under the temporary folder, named by the process and a random part.
                self.assertEqual(os.path.dirname(folder), s.env["TMPDIR"])
                self.assertRegex(os.path.basename(folder), r"-tray-%d-\w{6}$" % s.shell.proc.pid)
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                self.assertTrue(os.path.isfile(icon_file(props)))
                if s.env["XDG_RUNTIME_DIR"]:
                    self.assertEqual(os.listdir(s.env["XDG_RUNTIME_DIR"]), [])
                # Quit removes the folder; one a crash left behind goes at this user's next run.
                s.click(s.menu_when(lambda m: len(m) == 3, "the menu"), QUIT, wait_reply=False)
                self.assertEqual(s.shell.wait(15), 0)
                self.assertFalse(os.path.exists(folder))
                os.mkdir(folder, 0o700)
                with open(os.path.join(folder, "icon-3.png"), "wb") as f:
                    f.write(b"stale")
                again = Shell(s.desktop, s.server.url("tray.html"), extra_env=s.env)
                self.addCleanup(again.close)
                s.server.reports.wait("ready", count=2)
                s.desktop.wait_until(lambda: not os.path.exists(folder), message="the stale folder to go")
                s.watcher.registered(2)


if __name__ == "__main__":
    unittest.main()
