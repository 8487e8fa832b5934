#pragma once
// The tray item's menu as data: built by the shell from the page's state, shown by the
// platform's status-item toolkit, which reports clicks by the item ids.
#include <cstdint>
#include <string>
#include <vector>

namespace vantel {

struct TrayBot {
  std::string id;
  std::string name;
  std::string color;
  bool unread = false;
  bool running = false;
  bool operator==(const TrayBot&) const = default;
};

// What the page's last `state` message said: what the tray item and the badge show.
struct MenuBarState {
  std::vector<TrayBot> bots;
  std::uint32_t badge = 0;
  bool notifications = true;
  bool tray = true;
  bool show_badge = true;
  bool operator==(const MenuBarState&) const = default;
};

// Raw pixels, row by row from the top, red, green, blue, alpha (straight alpha).
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

struct TrayMenuItem {
  enum class Kind { Plain, Check, Image, Separator };
  Kind kind = Kind::Separator;
  std::string id;
  std::string label;
  bool checked = false;  // Check
  RgbaImage image;       // Image: the bot's dot
  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

inline constexpr const char* TRAY_TOOLTIP = "Vantel";

// "Vantel öffnen"; for each bot its dot and name with " · schreibt …" or " · neu";
// "Mitteilungen" and "Einstellungen …" when there are bots; "Vantel beenden".
TrayMenu build_bot_menu(const std::vector<TrayBot>& bots, bool notifications);

// The text beside the tray icon: the count, or nothing for 0.
std::string tray_title(std::uint32_t badge);

// Whether a new state changes what the tray item shows (bots, count, notifications switch).
bool menu_bar_changed(const MenuBarState& before, const MenuBarState& after);

// The bot's dot in the menu (32 by 32), drawn in the bot's colour.
RgbaImage bot_dot_icon(const std::string& color);

}  // namespace vantel
