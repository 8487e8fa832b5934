/*
 * Builds the application menu as plain data, so whoever renders it needs no menu knowledge of its
 * own. Standard entries carry just a role and its shortcut, while the one custom entry carries an
 * id that Shell::handle_menu_click() parses when a click reports it. Nothing here keeps state, and
 * each call builds a fresh model.
 */
#include "main/menu_model.h"

#include "tray/menu_command.h"

namespace vantel {

namespace {
MenuEntry standard(MenuRole role) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Standard;
  e.role = role;
  e.shortcut = standard_shortcut(role);
  return e;
}
// A default MenuEntry already has the kind Separator.
MenuEntry separator() { return MenuEntry{}; }
}  // namespace

// Shortcut's fields are filled by position: key, command, shift, option, control. So {"h", true,
// false, true} is command+option+H, and ToggleFullScreen's fifth value makes control+command+F.
std::optional<Shortcut> standard_shortcut(MenuRole role) {
  switch (role) {
    case MenuRole::About: return std::nullopt;
    case MenuRole::Hide: return Shortcut{"h", true};
    case MenuRole::HideOthers: return Shortcut{"h", true, false, true};
    case MenuRole::Quit: return Shortcut{"q", true};
    case MenuRole::Undo: return Shortcut{"z", true};
    case MenuRole::Redo: return Shortcut{"z", true, true};
    case MenuRole::Cut: return Shortcut{"x", true};
    case MenuRole::Copy: return Shortcut{"c", true};
    case MenuRole::Paste: return Shortcut{"v", true};
    case MenuRole::SelectAll: return Shortcut{"a", true};
    case MenuRole::Minimize: return Shortcut{"m", true};
    case MenuRole::ToggleFullScreen: return Shortcut{"f", true, false, false, true};
    case MenuRole::CloseWindow: return Shortcut{"w", true};
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

std::vector<Menu> app_menu_model() {
  MenuEntry settings;
  settings.kind = MenuEntry::Kind::Item;
  settings.id = menu_id({MenuAction::Settings, {}});
  settings.title = SETTINGS_ITEM_TITLE;
  settings.shortcut = Shortcut{",", true};

  return {
      {"Vantel",
       {standard(MenuRole::About), separator(), settings, separator(), standard(MenuRole::Hide),
        standard(MenuRole::HideOthers), separator(), standard(MenuRole::Quit)}},
      {"Bearbeiten",
       {standard(MenuRole::Undo), standard(MenuRole::Redo), separator(), standard(MenuRole::Cut),
        standard(MenuRole::Copy), standard(MenuRole::Paste), standard(MenuRole::SelectAll)}},
      {"Fenster",
       {standard(MenuRole::Minimize), standard(MenuRole::ToggleFullScreen), standard(MenuRole::CloseWindow)}},
  };
}

}  // namespace vantel
