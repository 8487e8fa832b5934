#include "tray/tray_menu.h"

namespace vantel {

namespace {
TrayMenuItem plain(std::string id, std::string label) {
  TrayMenuItem item;
  item.kind = TrayMenuItem::Kind::Plain;
  item.id = std::move(id);
  item.label = std::move(label);
  return item;
}
TrayMenuItem separator() { return TrayMenuItem{}; }
}  // namespace

TrayMenu build_bot_menu(const std::vector<TrayBot>& bots, bool notifications) {
  TrayMenu menu;
  menu.push_back(plain("open", "Vantel \xc3\xb6" "ffnen"));
  if (!bots.empty()) {
    menu.push_back(separator());
    for (const TrayBot& bot : bots) {
      TrayMenuItem item;
      item.kind = TrayMenuItem::Kind::Image;
      item.id = "bot:" + bot.id;
      item.label = bot.name;
      if (bot.running)
        item.label += " \xc2\xb7 schreibt \xe2\x80\xa6";
      else if (bot.unread)
        item.label += " \xc2\xb7 neu";
      item.image = bot_dot_icon(bot.color);
      menu.push_back(std::move(item));
    }
    menu.push_back(separator());
    TrayMenuItem switch_item = plain("notifications", "Mitteilungen");
    switch_item.kind = TrayMenuItem::Kind::Check;
    switch_item.checked = notifications;
    menu.push_back(std::move(switch_item));
    menu.push_back(plain("settings", "Einstellungen \xe2\x80\xa6"));
  }
  menu.push_back(separator());
  menu.push_back(plain("quit", "Vantel beenden"));
  return menu;
}

std::string tray_title(std::uint32_t badge) { return badge == 0 ? std::string() : std::to_string(badge); }

bool menu_bar_changed(const MenuBarState& before, const MenuBarState& after) {
  return before.bots != after.bots || before.badge != after.badge || before.notifications != after.notifications;
}

}  // namespace vantel
