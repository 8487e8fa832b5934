#include "platform/gtk/single_instance.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "build_settings.h"
#include "common/thread_start.h"
#include "main/instance.h"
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

// Registers the application id, giving up after `ms`: a primary that is stopped would
// otherwise hold this launch for the bus's 25 s and then let it run beside it.
Registration register_within(GApplication* app, int ms) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex lock;
  std::condition_variable woken;
  bool done = false;
  auto timer = try_start_thread([&] {
    std::unique_lock<std::mutex> held(lock);
    if (!woken.wait_for(held, std::chrono::milliseconds(ms), [&] { return done; })) g_cancellable_cancel(cancel);
  });
  GError* error = nullptr;
  const bool registered = g_application_register(app, cancel, &error);
  {
    std::lock_guard<std::mutex> held(lock);
    done = true;
  }
  woken.notify_all();
  if (timer) timer->join();
  g_clear_error(&error);
  g_object_unref(cancel);
  if (!registered) return Registration::failed;
  return g_application_get_is_remote(app) ? Registration::remote : Registration::primary;
}

// One call to the bus itself (which answers even when the primary does not).
GVariant* ask_bus(GDBusConnection* bus, const char* method, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, g_variant_new("(s)", build::APP_ID), G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// Whether a connection other than this launch's own owns the id.
bool owned_by_other(GDBusConnection* bus) {
  GVariant* reply = ask_bus(bus, "GetNameOwner", "(s)");
  if (reply == nullptr) return false;  // no owner
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  const bool other = g_strcmp0(owner, g_dbus_connection_get_unique_name(bus)) != 0;
  g_variant_unref(reply);
  return other;
}

std::optional<std::uint32_t> owner_pid(GDBusConnection* bus) {
  GVariant* reply = ask_bus(bus, "GetConnectionUnixProcessID", "(u)");
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  InstanceRole role = InstanceRole::retry;
  for (int attempt = 1; role == InstanceRole::retry; ++attempt) {
    InstanceFacts facts;
    facts.bus = bus != nullptr;
    facts.attempt = attempt;
    // Without a session bus the registration still succeeds as a lone primary instance.
    facts.registration = register_within(app_, INSTANCE_ANSWER_MS);
    if (bus != nullptr && facts.registration == Registration::failed) facts.owned_by_other = owned_by_other(bus);
    role = instance_role(facts);
  }
  if (role == InstanceRole::refuse) {
    std::fprintf(stderr, "%s\n", refused_line(owner_pid(bus), INSTANCE_ANSWER_MS).c_str());
    refused_ = true;
  }
  if (bus != nullptr) g_object_unref(bus);
  if (role == InstanceRole::refuse) return;
  if (role == InstanceRole::hand_over) {
    g_application_activate(app_);
    // The activation is a D-Bus call; let it leave before this process ends.
    GDBusConnection* connection = g_application_get_dbus_connection(app_);
    if (connection) g_dbus_connection_flush_sync(connection, nullptr, nullptr);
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
