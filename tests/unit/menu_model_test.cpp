#include <gtest/gtest.h>

#include "main/menu_model.h"

using namespace vantel;

namespace {
// A compact picture of a menu: roles by name, items by title, separators as "-".
std::string picture(const Menu& m) {
  static const char* names[] = {"About", "Hide", "HideOthers", "Quit", "Undo", "Redo", "Cut", "Copy", "Paste",
                                "SelectAll", "Minimize", "ToggleFullScreen", "CloseWindow"};
  std::string out = m.title + ":";
  for (const auto& e : m.entries) {
    out += " ";
    if (e.kind == MenuEntry::Kind::Separator) out += "-";
    if (e.kind == MenuEntry::Kind::Standard) out += names[static_cast<int>(*e.role)];
    if (e.kind == MenuEntry::Kind::Item) out += "[" + e.id + "]" + e.title;
  }
  return out;
}
}  // namespace

TEST(AppMenu, MenusItemsAndOrder) {
  const auto menus = app_menu_model();
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(picture(menus[0]), "Vantel: About - [settings]Einstellungen \xe2\x80\xa6 - Hide HideOthers - Quit");
  EXPECT_EQ(picture(menus[1]), "Bearbeiten: Undo Redo - Cut Copy Paste SelectAll");
  EXPECT_EQ(picture(menus[2]), "Fenster: Minimize ToggleFullScreen CloseWindow");
}

TEST(AppMenu, SettingsItemAndStandardShortcuts) {
  const auto menus = app_menu_model();
  const MenuEntry& settings = menus[0].entries[2];
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.shortcut, (Shortcut{",", true}));
  EXPECT_EQ(standard_shortcut(MenuRole::Redo), (Shortcut{"z", true, true}));
  EXPECT_EQ(standard_shortcut(MenuRole::HideOthers), (Shortcut{"h", true, false, true}));
  EXPECT_EQ(standard_shortcut(MenuRole::ToggleFullScreen), (Shortcut{"f", true, false, false, true}));
  EXPECT_FALSE(standard_shortcut(MenuRole::About).has_value());
  // Every standard entry carries its role's shortcut, and only the settings item is the program's own.
  int own = 0;
  for (const auto& m : menus)
    for (const auto& e : m.entries) {
      if (e.kind == MenuEntry::Kind::Standard) {
        EXPECT_EQ(e.shortcut, standard_shortcut(*e.role));
      }
      own += e.kind == MenuEntry::Kind::Item;
    }
  EXPECT_EQ(own, 1);
}
