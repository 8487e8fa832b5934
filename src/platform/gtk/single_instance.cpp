#include "platform/gtk/single_instance.h"

#include <optional>
#include <string>

#include "build_settings.h"
#include "notify/gtk_notification.h"

namespace vantel::gtk {

namespace {

// The launching desktop gives a program the token that lets its window take the focus:
// on Wayland in XDG_ACTIVATION_TOKEN (xdg-activation); older launchers put the same token
// in DESKTOP_STARTUP_ID, the X11 startup id's variable. A later launch has no window of
// its own to use it on, so it sends both along in the activation's platform data, where
// the running shell picks the token up.
constexpr const char* TOKEN_KEY = "activation-token";
constexpr const char* STARTUP_ID_KEY = "desktop-startup-id";
constexpr const char* INSTANCE_KEY = "vantel-single-instance";

// What keep_launch_tokens() found: the xdg-activation token and the X11 startup id.
std::string launch_token;
std::string launch_startup_id;

struct VantelApplication {
  GApplication parent;
};
struct VantelApplicationClass {
  GApplicationClass parent_class;
};

G_DEFINE_TYPE(VantelApplication, vantel_application, G_TYPE_APPLICATION)

// The later launch: what its desktop handed it goes into the activation request.
void add_platform_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(vantel_application_parent_class)->add_platform_data(app, builder);
  if (!launch_token.empty())
    g_variant_builder_add(builder, "{sv}", TOKEN_KEY, g_variant_new_string(launch_token.c_str()));
  if (!launch_startup_id.empty())
    g_variant_builder_add(builder, "{sv}", STARTUP_ID_KEY, g_variant_new_string(launch_startup_id.c_str()));
}

// The running shell: the request's token, read before its activate signal.
void before_emit(GApplication* app, GVariant* platform_data) {
  G_APPLICATION_CLASS(vantel_application_parent_class)->before_emit(app, platform_data);
  auto* instance = static_cast<SingleInstance*>(g_object_get_data(G_OBJECT(app), INSTANCE_KEY));
  if (instance == nullptr) return;
  const gchar* token = nullptr;
  if (!g_variant_lookup(platform_data, TOKEN_KEY, "&s", &token) &&
      !g_variant_lookup(platform_data, STARTUP_ID_KEY, "&s", &token))
    token = nullptr;
  instance->take_token(token ? token : "");
}

void vantel_application_class_init(VantelApplicationClass* klass) {
  klass->parent_class.add_platform_data = add_platform_data;
  klass->parent_class.before_emit = before_emit;
}
void vantel_application_init(VantelApplication*) {}

}  // namespace

void keep_launch_tokens() {
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  const char* id = g_getenv("DESKTOP_STARTUP_ID");
  launch_token = token ? token : "";
  launch_startup_id = id ? id : "";
}

SingleInstance::SingleInstance() {
  app_ = G_APPLICATION(g_object_new(vantel_application_get_type(), "application-id", build::APP_ID, "flags",
                                    G_APPLICATION_DEFAULT_FLAGS, nullptr));
  g_object_set_data(G_OBJECT(app_), INSTANCE_KEY, this);
  // What a notification sent through org.gtk.Notifications activates when clicked.
  GSimpleAction* open_bot = g_simple_action_new(notify::OPEN_BOT_ACTION, G_VARIANT_TYPE_STRING);
  g_signal_connect(open_bot, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                     static_cast<SingleInstance*>(self)->open_bot(target);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(open_bot));
  g_object_unref(open_bot);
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
                     static_cast<SingleInstance*>(self)->reopen();
                   }),
                   this);
}

SingleInstance::~SingleInstance() {
  g_object_set_data(G_OBJECT(app_), INSTANCE_KEY, nullptr);
  g_object_unref(app_);
}

void SingleInstance::on_reopen(std::function<void(std::string)> reopen) { reopen_ = std::move(reopen); }

void SingleInstance::on_open_bot(std::function<void(std::string, std::string)> open_bot) {
  open_bot_ = std::move(open_bot);
}

void SingleInstance::open_bot(GVariant* target) {
  std::string token = std::move(token_);
  token_.clear();
  std::optional<std::string> given;
  if (target != nullptr && g_variant_is_of_type(target, G_VARIANT_TYPE_STRING))
    given = g_variant_get_string(target, nullptr);
  const std::optional<std::string> bot = notify::bot_of_action(notify::OPEN_BOT_ACTION, given);
  if (bot && open_bot_) open_bot_(*bot, std::move(token));
}

void SingleInstance::reopen() {
  std::string token = std::move(token_);
  token_.clear();
  if (reopen_) reopen_(std::move(token));
}

}  // namespace vantel::gtk
