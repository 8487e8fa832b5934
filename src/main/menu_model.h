#pragma once
// The application menu as data: a desktop with an application menu bar renders it
// (macOS); Linux desktops have none, and the page's shortcuts cover its commands.
#include <optional>
#include <string>
#include <vector>

namespace vantel {

// The toolkit's standard items: their titles, shortcuts and actions are the toolkit's own.
enum class MenuRole {
  About, Hide, HideOthers, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, ToggleFullScreen, CloseWindow
};

struct Shortcut {
  std::string key;         // "," or a letter
  bool command = false;    // the platform's main modifier
  bool shift = false;
  bool option = false;
  bool control = false;
  bool operator==(const Shortcut&) const = default;
};

struct MenuEntry {
  enum class Kind { Standard, Item, Separator };
  Kind kind = Kind::Separator;
  std::optional<MenuRole> role;  // Standard
  std::string id;                // Item: reported by clicks
  std::string title;             // Item
  std::optional<Shortcut> shortcut;
};

struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The three menus of the menu bar, in order: "Vantel", "Bearbeiten", "Fenster".
std::vector<Menu> app_menu_model();

// The standard shortcut of a role, as the toolkit gives it (none for About).
std::optional<Shortcut> standard_shortcut(MenuRole role);

inline constexpr const char* SETTINGS_ITEM_TITLE = "Einstellungen \u2026";

}  // namespace vantel
