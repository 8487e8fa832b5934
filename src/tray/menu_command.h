#pragma once
// What a click on a menu entry asks for. Entries carry it as a text id, which the
// platform's menu toolkit hands back on a click; menu_id writes those ids and
// parse_menu_id is the one reader of them.
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantel {

enum class MenuAction {
  Open,           // "open": the window to the front
  OpenBot,        // "bot:<id>": the window to the front with that bot
  Notifications,  // "notifications": the switch for the app's notifications
  Settings,       // "settings": the window to the front with the settings
  Quit,           // "quit": the app ends
};

struct MenuCommand {
  MenuAction action = MenuAction::Open;
  std::string bot;  // OpenBot only; may be empty, as the page's bot ids may be
  bool operator==(const MenuCommand&) const = default;
};

std::string menu_id(const MenuCommand& command);

// The command an entry's id stands for; an id no entry is given fails with a message
// that names it.
Result<MenuCommand> parse_menu_id(std::string_view id);

}  // namespace vantel
