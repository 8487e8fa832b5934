/*
 * Builds the tray menu from the bots and the notifications switch, and derives the count text and
 * the test for a visible change. Clickable entries get their ids from menu_id, so parse_menu_id
 * can read a click back; separators keep an empty id.
 */
#include "tray/tray_menu.h"

#include <unordered_map>

#include "tray/menu_command.h"

namespace vantel {

namespace {
TrayMenuItem plain(MenuAction action, std::string label) {
  TrayMenuItem item;
  item.kind = TrayMenuItem::Kind::Plain;
  item.id = menu_id({action, {}});
  item.label = std::move(label);
  return item;
}
TrayMenuItem separator() { return TrayMenuItem{}; }
}  // namespace

TrayMenu build_bot_menu(const std::vector<TrayBot>& bots, bool notifications) {
  TrayMenu menu;
  // The literal is split because a hex escape takes in every hex digit after it, and the "f" of
  // "ffnen" is one.
  menu.push_back(plain(MenuAction::Open, "Vantel \xc3\xb6" "ffnen"));
  if (!bots.empty()) {
    menu.push_back(separator());
    // Drawing a dot costs more than the rest of an entry; bots share a few colours.
    std::unordered_map<std::string, RgbaImage> dots;
    for (const TrayBot& bot : bots) {
      TrayMenuItem item;
      item.kind = TrayMenuItem::Kind::Image;
      item.id = menu_id({MenuAction::OpenBot, bot.id});
      item.label = bot.name;
      // Running wins over unread: a bot with both set shows only the writing mark.
      if (bot.running)
        item.label += " \xc2\xb7 schreibt \xe2\x80\xa6";
      else if (bot.unread)
        item.label += " \xc2\xb7 neu";
      // The key is the colour text, so "#FF0000" and "#ff0000" are drawn separately although their
      // pixels are equal.
      auto dot = dots.find(bot.color);
      if (dot == dots.end()) dot = dots.emplace(bot.color, bot_dot_icon(bot.color)).first;
      item.image = dot->second;
      menu.push_back(std::move(item));
    }
    menu.push_back(separator());
    TrayMenuItem switch_item = plain(MenuAction::Notifications, "Mitteilungen");
    switch_item.kind = TrayMenuItem::Kind::Check;
    switch_item.checked = notifications;
    menu.push_back(std::move(switch_item));
    menu.push_back(plain(MenuAction::Settings, "Einstellungen \xe2\x80\xa6"));
  }
  menu.push_back(separator());
  menu.push_back(plain(MenuAction::Quit, "Vantel beenden"));
  return menu;
}

std::string tray_title(std::uint32_t badge) { return badge == 0 ? std::string() : std::to_string(badge); }

// The tray and show_badge fields are left out, so a change in them alone gives false. Bots compare
// in order, so a new order counts as a change.
bool menu_bar_changed(const MenuBarState& before, const MenuBarState& after) {
  return before.bots != after.bots || before.badge != after.badge || before.notifications != after.notifications;
}

}  // namespace vantel
