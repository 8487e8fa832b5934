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

TEST(AppMenu, Shortcuts) {
  const auto menus = app_menu_model();
  EXPECT_EQ(menus[0].entries[2].shortcut, (Shortcut{",", true}));  // the settings item
  struct Case {
    MenuRole role;
    std::optional<Shortcut> want;
  };
  const Case cases[] = {
      {MenuRole::About, std::nullopt},
      {MenuRole::Hide, Shortcut{"h", true}},
      {MenuRole::HideOthers, Shortcut{"h", true, false, true}},
      {MenuRole::Quit, Shortcut{"q", true}},
      {MenuRole::Undo, Shortcut{"z", true}},
      {MenuRole::Redo, Shortcut{"z", true, true}},
      {MenuRole::Cut, Shortcut{"x", true}},
      {MenuRole::Copy, Shortcut{"c", true}},
      {MenuRole::Paste, Shortcut{"v", true}},
      {MenuRole::SelectAll, Shortcut{"a", true}},
      {MenuRole::Minimize, Shortcut{"m", true}},
      {MenuRole::ToggleFullScreen, Shortcut{"f", true, false, false, true}},
      {MenuRole::CloseWindow, Shortcut{"w", true}},
  };
  // The entries of the menus carry them too.
  for (const auto& c : cases) {
    EXPECT_EQ(standard_shortcut(c.role), c.want) << static_cast<int>(c.role);
    for (const auto& m : menus)
      for (const auto& e : m.entries)
        if (e.kind == MenuEntry::Kind::Standard && e.role == c.role) {
          EXPECT_EQ(e.shortcut, c.want) << m.title;
        }
  }
}
