#pragma once
// The shell's notifications over org.gtk.Notifications (GLib's GNotification protocol),
// where something owns that name: GNOME Shell, whose freedesktop server gives a click no
// activation token. A click comes back as the application action "open-bot"
// (SingleInstance), not as a signal here.
#include <gio/gio.h>

#include <functional>
#include <set>
#include <string>

#include "notify/notification.h"

namespace vantel::gtk {

class GtkNotifications {
 public:
  // Watches the service's owner on `bus` (a reference is taken).
  explicit GtkNotifications(GDBusConnection* bus);
  ~GtkNotifications();
  GtkNotifications(const GtkNotifications&) = delete;
  GtkNotifications& operator=(const GtkNotifications&) = delete;

  // Whether notifications go this way now.
  bool in_use() const;
  // Shows the bot's notification, in place of its last one. `refused` runs when the
  // service will not take it (GNOME Shell refuses an app whose desktop entry it cannot
  // find), so that the caller can send it the freedesktop way instead.
  void send(const std::string& bot, const notify::Note& note, std::function<void()> refused);
  // The shell quits: its notifications are taken away. Waits until the calls have left.
  void withdraw_all();

 private:
  GDBusConnection* bus_;
  GCancellable* cancel_ = g_cancellable_new();
  guint watch_ = 0;
  bool owned_ = false;
  std::set<std::string> shown_;  // ids sent and not withdrawn
};

}  // namespace vantel::gtk
