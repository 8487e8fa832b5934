#include "platform/gtk/single_instance.h"

#include "build_settings.h"

namespace vantel::gtk {

SingleInstance::SingleInstance() {
  app_ = g_application_new(build::APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  // Without a session bus the registration still succeeds as a lone primary instance.
  if (!g_application_register(app_, nullptr, &error)) {
    g_clear_error(&error);
    return;
  }
  if (g_application_get_is_remote(app_)) {
    g_application_activate(app_);
    // The activation is a D-Bus call; let it leave before this process ends.
    GDBusConnection* bus = g_application_get_dbus_connection(app_);
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    handed_over_ = true;
    return;
  }
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* instance = static_cast<SingleInstance*>(self);
                     if (instance->reopen_) instance->reopen_();
                   }),
                   this);
}

SingleInstance::~SingleInstance() { g_object_unref(app_); }

void SingleInstance::on_reopen(std::function<void()> reopen) { reopen_ = std::move(reopen); }

}  // namespace vantel::gtk
