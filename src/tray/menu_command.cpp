/*
 * Converts menu commands to text ids and back. The reader compares against what menu_id writes, so
 * each fixed id is spelled in one place.
 */
#include "tray/menu_command.h"

namespace vantel {

namespace {
constexpr std::string_view BOT_PREFIX = "bot:";
}

std::string menu_id(const MenuCommand& command) {
  switch (command.action) {
    case MenuAction::Open: return "open";
    case MenuAction::OpenBot: return std::string(BOT_PREFIX) + command.bot;
    case MenuAction::Notifications: return "notifications";
    case MenuAction::Settings: return "settings";
    case MenuAction::Quit: return "quit";
  }
  return {};  // not reached: the switch names every action
}

Result<MenuCommand> parse_menu_id(std::string_view id) {
  // The rest is taken as it stands: "bot:" gives an empty bot id and "bot:a:b" gives "a:b".
  if (id.starts_with(BOT_PREFIX)) return MenuCommand{MenuAction::OpenBot, std::string(id.substr(BOT_PREFIX.size()))};
  // A new action without a bot must join this list, or its id is written but not read back.
  for (MenuAction action : {MenuAction::Open, MenuAction::Notifications, MenuAction::Settings, MenuAction::Quit}) {
    if (id == menu_id(MenuCommand{action, {}})) return MenuCommand{action, {}};
  }
  return fail("unknown menu id \"" + std::string(id) + "\"");
}

}  // namespace vantel
