"""The web view's context menu and spelling in the real shell, read as a screen reader
reads them (the session's accessibility bus, a11y_menu.py): only items that work in the
shell's window are offered, and text fields are checked in the user's languages."""
import json
import os
import subprocess
import sys
import unittest
import zlib
import struct

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppServer, Desktop, Shell  # noqa: E402

A11Y_MENU = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_menu.py")


def png(width, height, rgb):
    """A small solid PNG, so the page has a real image to point at."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PAGE = """<!doctype html><html><head><style>
body { margin: 0; font: 28px sans-serif; }
#field { position: absolute; left: 0; top: 0; width: 700px; height: 90px; font: 28px sans-serif; }
#inside { position: absolute; left: 0; top: 120px; }
#outside { position: absolute; left: 0; top: 180px; }
#picture { position: absolute; left: 0; top: 240px; width: 100px; height: 100px; }
#plain { position: absolute; left: 0; top: 380px; }
</style></head><body>
<textarea id="field" spellcheck="true">%(text)s</textarea>
<a id="inside" href="/menu/notes.txt">a note of the app</a>
<a id="outside" href="%(foreign)s/outside.html?from=menu">a page outside</a>
<img id="picture" src="/menu/picture.png" alt="">
<p id="plain">plain words</p>
<script src="/common.js"></script>
<script>
addEventListener("load", () => report("ready", location.href));
</script>
</body></html>"""


class PageMenuTest(unittest.TestCase):
    language = None  # LANGUAGE for the shell; None keeps the session's (C.UTF-8)
    text = "Helo wrld"

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(window_manager=True, accessibility=True)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.desktop.clear_opened()
        self.server = AppServer()
        self.addCleanup(self.server.close)
        page = PAGE % {"text": self.text, "foreign": self.server.foreign_origin}
        self.server.app.routes["/menu"] = (200, "text/html", page.encode())
        self.server.app.routes["/menu/notes.txt"] = (200, "text/plain", b"a note\n")
        self.server.app.routes["/menu/picture.png"] = (200, "image/png", png(100, 100, (200, 40, 40)))
        env = {"LANGUAGE": self.language} if self.language else {}
        self.shell = Shell(self.desktop, self.server.url("menu"), extra_env=env)
        self.addCleanup(self.shell.close)
        self.server.reports.wait("ready")
        self.window = self.desktop.shell_window()

    def a11y(self, *args):
        env = dict(os.environ)
        env.update(self.desktop.env)
        return subprocess.run(["/usr/bin/python3", A11Y_MENU, *args], env=env, capture_output=True, text=True,
                              timeout=60)

    def menu_at(self, x, y):
        """Right-clicks the page point and returns the menu's entries, as names ("-" for a separator)."""
        self.desktop.xdotool("key", "Escape")
        self.desktop.xdotool("mousemove", "--window", self.window, str(x), str(y))
        self.desktop.xdotool("click", "3")
        entries = []

        def shown():
            nonlocal entries
            out = json.loads(self.a11y("list").stdout or "null")
            entries = ["-" if e["role"] == "separator" else e["name"] for e in out or []]
            return bool(entries)
        self.desktop.wait_until(shown, timeout=20, message="a context menu")
        return entries

    # Points on the page (the window's client area; the decoration keeps a few pixels).
    FIELD = (14, 24)
    INSIDE = (40, 140)
    OUTSIDE = (40, 200)
    PICTURE = (50, 290)
    PLAIN = (40, 400)


class ContextMenuTest(PageMenuTest):
    def test_links_offer_only_what_the_window_does(self):
        for where in (self.INSIDE, self.OUTSIDE):
            with self.subTest(where=where):
                self.assertEqual(self.menu_at(*where), ["Open Link", "Copy Link Location"])

    def test_an_image_keeps_its_copy_items_and_nothing_that_opens_or_saves_it(self):
        entries = self.menu_at(*self.PICTURE)
        self.assertIn("Copy Image", entries)
        self.assertIn("Copy Image Address", entries)
        for gone in ("Open Image in New Window", "Download Image"):
            self.assertNotIn(gone, entries)
        self.assertNotEqual(entries[0], "-")
        self.assertNotEqual(entries[-1], "-")

    def test_no_item_anywhere_reveals_the_inspector(self):
        for where in (self.FIELD, self.INSIDE, self.PICTURE, self.PLAIN):
            with self.subTest(where=where):
                self.assertNotIn("Inspect Element", self.menu_at(*where))

    def test_open_link_on_an_outside_link_follows_the_link_rule(self):
        self.menu_at(*self.OUTSIDE)
        self.assertEqual(self.a11y("click", "Open Link").returncode, 0)
        self.desktop.wait_opened(1)
        self.assertEqual(self.desktop.opened_urls(), [self.server.foreign_origin + "/outside.html?from=menu"])
        self.assertEqual(self.server.foreign.requests, [])
        self.assertEqual(len(self.server.reports.of("ready")), 1)

    def test_a_misspelled_word_gets_the_engines_guesses_and_the_editing_items(self):
        # The dictionaries are loaded at the page's first input, not at start; that first
        # input (this right-click) already gets the guesses.
        self.assertNotIn("spelling:", self.shell.stderr())
        entries = self.menu_at(*self.FIELD)
        self.assertIn("Hello", entries)
        for kept in ("Ignore Spelling", "Learn Spelling", "Cut", "Copy", "Paste", "Select All"):
            self.assertIn(kept, entries)
        self.assertIn("spelling: en_US", self.shell.stderr())


class GermanSpellingTest(PageMenuTest):
    """LANGUAGE=de: the German dictionary checks the field, so a German word is corrected
    and an English word is the misspelling."""
    language = "de"
    text = "Hauss"

    def test_german_words_are_checked_with_the_german_dictionary(self):
        entries = self.menu_at(*self.FIELD)
        self.assertIn("Haus", entries)
        self.assertIn("spelling: de_DE", self.shell.stderr())


if __name__ == "__main__":
    unittest.main()
