/*
 * Sends notes to the desktop's GTK notification service as D-Bus calls and keeps the ids it has
 * sent, so that they can be taken back at quit. A watch on the service's bus name keeps the
 * ownership flag that route selection reads, and empties the id set when the owner goes. Sending
 * is asynchronous: an error reply runs the caller's fallback from the main loop, long after the
 * send has returned. Withdrawing must come before destruction, which by itself removes nothing
 * from the screen.
 */
#include "platform/gtk/gtk_notifications.h"

#include <memory>
#include <utility>

#include "build_settings.h"
#include "notify/gtk_notification.h"

namespace vantel::gtk {

namespace {

// The serialized GNotification: what g_notification_serialize would give for it.
GVariant* notification_dictionary(const notify::GtkNotification& n) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&dict, "{sv}", "title", g_variant_new_string(n.title.c_str()));
  if (!n.body.empty()) g_variant_builder_add(&dict, "{sv}", "body", g_variant_new_string(n.body.c_str()));
  GIcon* icon = g_themed_icon_new(n.icon.c_str());
  if (GVariant* serialized = g_icon_serialize(icon)) g_variant_builder_add(&dict, "{sv}", "icon", serialized);
  g_object_unref(icon);
  // The default action and the button below carry the same action and target, so a click on either
  // does the same thing.
  g_variant_builder_add(&dict, "{sv}", "default-action", g_variant_new_string(n.default_action.c_str()));
  g_variant_builder_add(&dict, "{sv}", "default-action-target", g_variant_new_string(n.target.c_str()));
  GVariantBuilder buttons;
  // The service takes an array of dictionaries, one per button; the inner open and close make its
  // single element.
  g_variant_builder_init(&buttons, G_VARIANT_TYPE("aa{sv}"));
  g_variant_builder_open(&buttons, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&buttons, "{sv}", "label", g_variant_new_string(n.button_label.c_str()));
  g_variant_builder_add(&buttons, "{sv}", "action", g_variant_new_string(n.default_action.c_str()));
  g_variant_builder_add(&buttons, "{sv}", "target", g_variant_new_string(n.target.c_str()));
  g_variant_builder_close(&buttons);
  g_variant_builder_add(&dict, "{sv}", "buttons", g_variant_builder_end(&buttons));
  g_variant_builder_add(&dict, "{sv}", "priority", g_variant_new_string("normal"));
  if (!n.category.empty()) g_variant_builder_add(&dict, "{sv}", "category", g_variant_new_string(n.category.c_str()));
  return g_variant_builder_end(&dict);
}

// Carries the fallback through the C callback's untyped pointer; the reply handler takes
// ownership, so it is freed on success, error and cancellation alike.
struct Sent {
  std::function<void()> refused;
};

}  // namespace

GtkNotifications::GtkNotifications(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
  watch_ = g_bus_watch_name_on_connection(
      bus_, notify::GTK_SERVICE, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<GtkNotifications*>(self)->owned_ = true;
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<GtkNotifications*>(self);
        me->owned_ = false;
        me->shown_.clear();  // a server that comes back knows none of them
      },
      this, nullptr);
}

GtkNotifications::~GtkNotifications() {
  if (watch_) g_bus_unwatch_name(watch_);
  // Calls still in flight then end as cancelled, and their handler skips the fallback, whose
  // captures may be gone by then.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

bool GtkNotifications::in_use() const { return notify::notification_route(owned_) == notify::Route::Gtk; }

void GtkNotifications::send(const std::string& bot, const notify::Note& note, std::function<void()> refused) {
  const notify::GtkNotification n = notify::gtk_notification(note, bot, build::APP_ID);
  // Recorded before the reply, so a quit in between still withdraws it. A repeated id stays one
  // entry.
  shown_.insert(n.id);
  g_dbus_connection_call(
      bus_, notify::GTK_SERVICE, notify::GTK_SERVICE_PATH, notify::GTK_SERVICE, "AddNotification",
      g_variant_new("(ss@a{sv})", build::APP_ID, n.id.c_str(), notification_dictionary(n)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // Any other error counts as a refusal, a timeout included.
        if (error && !cancelled) {
          g_printerr("notifications: %s refused the notification (%s); sent to %s instead\n", notify::GTK_SERVICE,
                     error->message, notify::SERVICE);
          if (sent->refused) sent->refused();
        }
        g_clear_error(&error);
      },
      new Sent{std::move(refused)});
}

void GtkNotifications::withdraw_all() {
  if (shown_.empty()) return;
  for (const std::string& id : shown_)
    g_dbus_connection_call(bus_, notify::GTK_SERVICE, notify::GTK_SERVICE_PATH, notify::GTK_SERVICE,
                           "RemoveNotification", g_variant_new("(ss)", build::APP_ID, id.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  shown_.clear();
  // GDBus writes from a worker thread, so a process that exits at once could lose the queued
  // calls. This waits for the writing, not for replies.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace vantel::gtk
