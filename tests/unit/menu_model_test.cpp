#include <gtest/gtest.h>

#include "main/menu_model.h"

using namespace vantel;

namespace {
// A menu as it reads on the menu bar: roles by name, items by id and title, separators
// as "-", each with its shortcut the way the menu shows it ("⌃⌥⇧⌘" then the key).
std::string picture(const Menu& m) {
  static const char* names[] = {"About", "Hide", "HideOthers", "Quit", "Undo", "Redo", "Cut", "Copy", "Paste",
                                "SelectAll", "Minimize", "ToggleFullScreen", "CloseWindow"};
  std::string out = m.title + ":";
  for (const auto& e : m.entries) {
    out += " ";
    if (e.kind == MenuEntry::Kind::Separator) out += "-";
    if (e.kind == MenuEntry::Kind::Standard) out += names[static_cast<int>(*e.role)];
    if (e.kind == MenuEntry::Kind::Item) out += "[" + e.id + "]" + e.title;
    if (e.shortcut) {
      const Shortcut& k = *e.shortcut;
      out += std::string("(") + (k.control ? "\u2303" : "") + (k.option ? "\u2325" : "") + (k.shift ? "\u21e7" : "") +
             (k.command ? "\u2318" : "") + k.key + ")";
    }
  }
  return out;
}
}  // namespace

TEST(AppMenu, MenusItemsOrderAndShortcuts) {
  const auto menus = app_menu_model();
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(picture(menus[0]),
            "Vantel: About - [settings]Einstellungen \u2026(\u2318,) - Hide(\u2318h) HideOthers(\u2325\u2318h) - "
            "Quit(\u2318q)");
  EXPECT_EQ(picture(menus[1]),
            "Bearbeiten: Undo(\u2318z) Redo(\u21e7\u2318z) - Cut(\u2318x) Copy(\u2318c) Paste(\u2318v) "
            "SelectAll(\u2318a)");
  EXPECT_EQ(picture(menus[2]), "Fenster: Minimize(\u2318m) ToggleFullScreen(\u2303\u2318f) CloseWindow(\u2318w)");
}
