#pragma once
// The shell's notifications the way GLib's GNotification sends them, to whatever owns
// org.gtk.Notifications (GNOME Shell). GNOME 43's freedesktop notification server sends no
// activation token with a click, so a click there cannot raise a minimized window; a
// notification of org.gtk.Notifications is clicked by GNOME Shell activating the app's
// action over org.freedesktop.Application, with the click's time as the platform data's
// desktop-startup-id, which lets the window come to the front.
#include <optional>
#include <string>
#include <string_view>

#include "notify/notification.h"

namespace vantel::notify {

inline constexpr const char* GTK_SERVICE = "org.gtk.Notifications";
inline constexpr const char* GTK_SERVICE_PATH = "/org/gtk/Notifications";
// The application action a click activates, with the bot's id as its string target.
inline constexpr const char* OPEN_BOT_ACTION = "open-bot";

// One notification as AddNotification takes it: the id (one per bot, so a new note for
// the bot replaces the one shown) and the parts of the serialized GNotification.
struct GtkNotification {
  std::string id;
  std::string title;
  std::string body;           // plain text: the server reads no markup in it
  std::string icon;           // a themed icon's name
  std::string default_action; // "app.open-bot", its target the bot
  std::string target;
  std::string button_label;   // one button, the same action
  std::string category;
  bool operator==(const GtkNotification&) const = default;
};

GtkNotification gtk_notification(const Note& note, const std::string& bot, std::string_view app_id);

// The bot a click's action stands for: the action must be ours and carry a string target.
// `action` is the name without "app.", as org.freedesktop.Application hands it over.
std::optional<std::string> bot_of_action(std::string_view action, const std::optional<std::string>& target);

// Which service the shell's notifications go to: org.gtk.Notifications wherever it has an
// owner (only GNOME Shell serves it), else the freedesktop service.
enum class Route { Freedesktop, Gtk };
Route notification_route(bool gtk_service_owned);

}  // namespace vantel::notify
