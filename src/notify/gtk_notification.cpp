/*
 * Turns a note into the fields of a GTK notification, taking the button label and category from
 * notify_arguments so that both services agree, and maps a click's action back to its bot.
 */
#include "notify/gtk_notification.h"

namespace vantel::notify {

GtkNotification gtk_notification(const Note& note, const std::string& bot, std::string_view app_id) {
  // The freedesktop notification's actions and hints, as this service spells them.
  const NotifyArguments same = notify_arguments(note, Capabilities{true, false}, 0, app_id);
  GtkNotification out;
  out.id = "bot-" + bot;
  out.title = note.title;
  out.body = note.body;
  out.icon = std::string(app_id);
  out.default_action = std::string("app.") + OPEN_BOT_ACTION;
  out.target = bot;
  // `actions` holds a key and then its label, so index 1 is the button's text.
  out.button_label = same.actions.size() == 2 ? same.actions[1] : std::string();
  for (const auto& [name, value] : same.hints)
    if (name == "category") out.category = value;
  return out;
}

std::optional<std::string> bot_of_action(std::string_view action, const std::optional<std::string>& target) {
  if (action != OPEN_BOT_ACTION || !target) return std::nullopt;
  return *target;
}

Route notification_route(bool gtk_service_owned) { return gtk_service_owned ? Route::Gtk : Route::Freedesktop; }

}  // namespace vantel::notify
