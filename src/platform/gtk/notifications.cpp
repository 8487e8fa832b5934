#include "platform/gtk/notifications.h"

#include <gio/gio.h>

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "build_settings.h"

namespace vantel::gtk {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";
constexpr const char* APP_NAME = "Vantel";
constexpr const char* OPEN_LABEL = "Öffnen";
constexpr const char* CATEGORY = "im.received";
constexpr const char* BADGE_INTERFACE = "com.canonical.Unity.LauncherEntry";
// Docks that show launcher counts own this name; one that starts (or restarts) after
// the count was set is sent the count again when the name appears.
constexpr const char* DOCK_SERVICE = "com.canonical.Unity";

// The badge object sits under the application's own object path (the one GApplication
// derives from the same id): dots become slashes, dashes underscores.
std::string badge_path() {
  std::string path = std::string("/") + build::APP_ID;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path + "/LauncherEntry";
}

// Besides the Update signal, the entry answers Query with the properties it last sent,
// as the entries of libunity do, for a dock that asks instead of waiting.
constexpr const char* BADGE_INTROSPECTION =
    "<node>"
    "<interface name='com.canonical.Unity.LauncherEntry'>"
    "<method name='Query'><arg type='a{sv}' name='properties' direction='out'/></method>"
    "<signal name='Update'><arg type='s' name='app_uri'/><arg type='a{sv}' name='properties'/></signal>"
    "</interface>"
    "</node>";

// count and count-visible for a badge label: a decimal count, or no badge.
struct BadgeProperties {
  std::int64_t count = 0;
  bool visible = false;
};

BadgeProperties badge_properties(const std::string& label) {
  BadgeProperties out;
  if (label.empty()) return out;
  const char* end = label.data() + label.size();
  auto [at, ec] = std::from_chars(label.data(), end, out.count);
  out.visible = ec == std::errc() && at == end;
  if (!out.visible) out.count = 0;
  return out;
}

GVariant* badge_dictionary(const BadgeProperties& badge) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(badge.count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(badge.visible));
  return g_variant_builder_end(&properties);
}

bool is_cancelled(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

struct Note {
  std::string title;
  std::string body;
};

// The notifier's view of one bot's notification.
struct BotNote {
  std::uint32_t id = 0;       // the server's id of the one still shown; 0 for none
  bool sending = false;       // a Notify for this bot is on its way
  std::optional<Note> next;   // the newest note not sent yet
};

}  // namespace

struct Notifier::State {
  using Done = std::function<void(State&, GVariant* reply, const GError* error)>;

  // One asynchronous call in flight. Once the notifier is gone (cancelled), the state is
  // never touched again.
  struct Pending {
    State* state;
    Done done;
  };

  Proxy proxy;
  GCancellable* cancel = g_cancellable_new();

  enum class Bus { connecting, ready, failed };
  Bus bus_state = Bus::connecting;
  GDBusConnection* bus = nullptr;
  std::vector<std::function<void(State&)>> waiting_for_bus;

  guint watch = 0;
  guint dock_watch = 0;
  guint badge_object = 0;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint token_subscription = 0;
  // Activation tokens the server sent for our notifications (ActivationToken comes just
  // before the ActionInvoked it belongs to), by notification id.
  std::map<std::uint32_t, std::string> tokens;
  // Unique bus name of the notification server now running ("" while none is known) and a
  // number that changes whenever a known server goes away or another takes its place:
  // ids and capabilities from an earlier server mean nothing to the next.
  std::string server;
  std::uint64_t generation = 0;

  enum class Caps { unknown, asking, known };
  Caps caps = Caps::unknown;
  std::uint64_t caps_serial = 0;
  bool actions = false;
  bool body_markup = false;

  std::map<std::string, BotNote> bots;

  std::string badge_wanted;
  std::string badge_shown;

  explicit State(Proxy p) : proxy(std::move(p)) {}

  ~State() {
    take_down_badge();
    if (bus != nullptr) {
      if (action_subscription) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
      if (closed_subscription) g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
      if (badge_object) g_dbus_connection_unregister_object(bus, badge_object);
      if (token_subscription) g_dbus_connection_signal_unsubscribe(bus, token_subscription);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (dock_watch) g_bus_unwatch_name(dock_watch);
    g_cancellable_cancel(cancel);
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(cancel);
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- the connection ---

  void connect() { g_bus_get(G_BUS_TYPE_SESSION, cancel, &State::on_bus, this); }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (is_cancelled(error)) {
      g_error_free(error);
      return;
    }
    auto* s = static_cast<State*>(data);
    if (connection == nullptr) {
      s->bus_state = Bus::failed;
    } else {
      s->bus = connection;
      s->bus_state = Bus::ready;
      s->start();
    }
    g_clear_error(&error);
    auto work = std::move(s->waiting_for_bus);
    s->waiting_for_bus.clear();
    for (auto& job : work) job(*s);
  }

  void with_bus(std::function<void(State&)> job) {
    if (bus_state == Bus::connecting)
      waiting_for_bus.push_back(std::move(job));
    else
      job(*this);
  }

  void call(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const char* reply_type, Done done) {
    auto* pending = new Pending{this, std::move(done)};
    g_dbus_connection_call(bus, destination, path, interface, method, parameters,
                           reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           &State::on_reply, pending);
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!is_cancelled(error)) pending->done(*pending->state, reply, error);
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
  }

  // Watches who owns the notification service and listens for its signals. The server
  // sends ActionInvoked only to the connection that called Notify (a unicast signal), so
  // the subscriptions live on the very connection the notifications go out on.
  void start() {
    watch = g_bus_watch_name_on_connection(
        bus, SERVICE, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          static_cast<State*>(data)->set_server(owner);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->set_server(""); }, this,
        nullptr);
    action_subscription = g_dbus_connection_signal_subscribe(bus, nullptr, SERVICE, "ActionInvoked", SERVICE_PATH,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal,
                                                             this, nullptr);
    closed_subscription = g_dbus_connection_signal_subscribe(bus, nullptr, SERVICE, "NotificationClosed",
                                                             SERVICE_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &State::on_signal, this, nullptr);
    export_badge();
    dock_watch = g_bus_watch_name_on_connection(
        bus, DOCK_SERVICE, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->resend_badge(); },
        nullptr, this, nullptr);
    token_subscription = g_dbus_connection_signal_subscribe(bus, nullptr, SERVICE, "ActivationToken", SERVICE_PATH,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal,
                                                            this, nullptr);
    show_badge();
  }

  void set_server(const std::string& owner) {
    if (owner == server) return;
    const bool had_one = !server.empty();
    server = owner;
    // Ids and capabilities learnt while no owner was known yet came from this one.
    if (!had_one) return;
    ++generation;
    if (caps == Caps::known) caps = Caps::unknown;  // a question still out sees the new generation
    for (auto& [bot, note] : bots) note.id = 0;
    tokens.clear();
  }

  // --- permission ---

  void answer_permission(std::uint64_t id) {
    with_bus([id](State& s) {
      if (s.bus_state != Bus::ready) {
        s.reply(id, "unsupported");
        return;
      }
      s.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
             g_variant_new("(s)", SERVICE), "(b)", [id](State& s, GVariant* reply, const GError*) {
               if (reply == nullptr) {
                 s.reply(id, "unsupported");
                 return;
               }
               gboolean owned = FALSE;
               g_variant_get(reply, "(b)", &owned);
               if (owned) {
                 s.reply(id, "granted");
                 return;
               }
               s.answer_if_activatable(id);
             });
    });
  }

  // A service that the bus starts on demand counts as reachable.
  void answer_if_activatable(std::uint64_t id) {
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
         "(as)", [id](State& s, GVariant* reply, const GError*) {
           bool found = false;
           if (reply != nullptr) {
             GVariantIter* names = nullptr;
             const gchar* name = nullptr;
             g_variant_get(reply, "(as)", &names);
             while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, SERVICE) == 0;
             g_variant_iter_free(names);
           }
           s.reply(id, found ? "granted" : "unsupported");
         });
  }

  void reply(std::uint64_t id, const char* value) { proxy->post(shell_event::Reply{value, id}); }

  // --- notifications ---

  void submit(const std::string& bot, Note note) {
    if (bus_state != Bus::ready) return;  // no session bus: nowhere to show it
    bots[bot].next = std::move(note);
    pump(bot);
  }

  // Sends the bot's newest note once nothing else is on its way for that bot, so that it
  // always carries the id of the notification it replaces: a burst of notes for one bot
  // leaves one notification, never several.
  void pump(const std::string& bot) {
    BotNote& note = bots[bot];
    if (note.sending || !note.next) return;
    if (caps != Caps::known) {
      ask_capabilities();
      return;
    }
    send(bot, note);
  }

  void ask_capabilities() {
    if (caps == Caps::asking) return;
    caps = Caps::asking;
    const std::uint64_t serial = ++caps_serial;
    const std::uint64_t asked_of = generation;
    call(SERVICE, SERVICE_PATH, SERVICE, "GetCapabilities", nullptr, "(as)",
         [serial, asked_of](State& s, GVariant* reply, const GError*) {
           if (serial != s.caps_serial) return;
           if (asked_of != s.generation) {
             // Another server answered or took over meanwhile: ask the one now running.
             s.caps = Caps::unknown;
             s.ask_capabilities();
             return;
           }
           if (reply == nullptr) {
             // No server, and none that the bus could start: the waiting notes are dropped,
             // as the system drops what it cannot show. A later note asks again.
             s.caps = Caps::unknown;
             for (auto& [bot, note] : s.bots) note.next.reset();
             return;
           }
           s.read_capabilities(reply);
           s.caps = Caps::known;
           for (auto& [bot, note] : s.bots)
             if (note.next && !note.sending) s.send(bot, note);
         });
  }

  void read_capabilities(GVariant* reply) {
    actions = false;
    body_markup = false;
    GVariantIter* list = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &list);
    while (g_variant_iter_next(list, "&s", &cap)) {
      if (g_strcmp0(cap, "actions") == 0) actions = true;
      if (g_strcmp0(cap, "body-markup") == 0) body_markup = true;
    }
    g_variant_iter_free(list);
  }

  void send(const std::string& bot, BotNote& note) {
    Note out = std::move(*note.next);
    note.next.reset();
    note.sending = true;

    GVariantBuilder actions_list;
    g_variant_builder_init(&actions_list, G_VARIANT_TYPE("as"));
    // A server without actions shows the text but has no way to tell us about a click
    // (most just dismiss the popup): the user then opens the bot from the window, the
    // tray or the launcher. Actions it does not support would only be dropped or shown
    // as dead buttons, so none are sent.
    if (actions) {
      g_variant_builder_add(&actions_list, "s", "default");
      g_variant_builder_add(&actions_list, "s", OPEN_LABEL);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(build::APP_ID));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(CATEGORY));

    // The page's texts are plain. A server that reads markup in the body would take a
    // '<' or '&' in a message for a tag, show it wrongly or drop the body: escape it.
    gchar* body = body_markup ? g_markup_escape_text(out.body.c_str(), -1) : g_strdup(out.body.c_str());
    // The icon by its name in the icon theme: the one the package installs under the app's id.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", APP_NAME, note.id, build::APP_ID, out.title.c_str(), body,
                                         &actions_list, &hints, -1);
    g_free(body);

    const std::uint64_t sent_to = generation;
    call(SERVICE, SERVICE_PATH, SERVICE, "Notify", parameters, "(u)",
         [bot, sent_to](State& s, GVariant* reply, const GError*) {
           BotNote& note = s.bots[bot];
           note.sending = false;
           // A refused or failed notification is dropped, as the system drops what it cannot show.
           if (reply != nullptr && sent_to == s.generation) {
             guint32 id = 0;
             g_variant_get(reply, "(u)", &id);
             note.id = id;
           }
           s.pump(bot);
         });
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto* s = static_cast<State*>(data);
    // Only the running server speaks for its notifications; anyone else on the bus could
    // send these signals to us.
    if (s->server.empty() || g_strcmp0(sender, s->server.c_str()) != 0) return;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      // "default" is a click on the notification itself, "Öffnen" its button: both open the
      // bot, with the token the server sent for this click, if it sent one.
      std::string token;
      if (auto t = s->tokens.find(id); t != s->tokens.end()) {
        token = std::move(t->second);
        s->tokens.erase(t);
      }
      if (const std::string* bot = s->bot_of(id)) s->proxy->post(shell_event::OpenBot{*bot, std::move(token)});
    } else if (g_strcmp0(signal, "ActivationToken") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      if (s->bot_of(id) != nullptr) s->tokens[id] = token;
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      for (auto& [bot, note] : s->bots)
        if (id != 0 && note.id == id) note.id = 0;
      s->tokens.erase(id);
    }
  }

  const std::string* bot_of(std::uint32_t id) const {
    if (id == 0) return nullptr;
    for (const auto& [bot, note] : bots)
      if (note.id == id) return &bot;
    return nullptr;
  }

  // --- the launcher badge ---

  void show_badge() {
    if (bus_state != Bus::ready || badge_wanted == badge_shown) return;
    if (!emit_badge(badge_properties(badge_wanted))) return;
    badge_shown = badge_wanted;
    // Signals wait in the connection's queue: push this one out now.
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
  }

  // A dock appeared on the bus: it has not seen the count yet.
  void resend_badge() {
    const BadgeProperties badge = badge_properties(badge_shown);
    if (!badge.visible || !emit_badge(badge)) return;
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
  }

  // The count must not outlive the program on docks that keep the last value. Waits
  // until the signal has left: the process ends right after.
  void take_down_badge() {
    if (bus == nullptr || !badge_properties(badge_shown).visible) return;
    if (emit_badge(BadgeProperties{})) badge_shown.clear();
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  bool emit_badge(const BadgeProperties& badge) {
    const std::string uri = std::string("application://") + build::APP_ID + ".desktop";
    GError* error = nullptr;
    const bool sent = g_dbus_connection_emit_signal(bus, nullptr, badge_path().c_str(), BADGE_INTERFACE, "Update",
                                                    g_variant_new("(s@a{sv})", uri.c_str(), badge_dictionary(badge)),
                                                    &error);
    g_clear_error(&error);
    return sent;
  }

  void export_badge() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(BADGE_INTROSPECTION, nullptr);
    if (info == nullptr) return;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* s = static_cast<State*>(data);
          if (g_strcmp0(method, "Query") == 0)
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@a{sv})", badge_dictionary(badge_properties(s->badge_shown))));
          else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        },
        nullptr, nullptr, {}};
    GError* error = nullptr;
    // Another part of this process could hold the path already; the signal still goes out then.
    badge_object = g_dbus_connection_register_object(bus, badge_path().c_str(), info->interfaces[0], &vtable, this,
                                                     nullptr, &error);
    g_clear_error(&error);
    g_dbus_node_info_unref(info);
  }
};

Notifier::Notifier(Proxy proxy) : state_(new State(std::move(proxy))) { state_->connect(); }

Notifier::~Notifier() { delete state_; }

void Notifier::query_permission(std::uint64_t id) { state_->answer_permission(id); }

// The freedesktop service has no per-application permission and no prompt: asking
// gets the same answer as looking.
void Notifier::ask_permission(std::uint64_t id) { state_->answer_permission(id); }

void Notifier::post(const std::string& title, const std::string& body, const std::string& bot) {
  state_->with_bus([title, body, bot](State& s) { s.submit(bot, Note{title, body}); });
}

void Notifier::take_down_badge() { state_->take_down_badge(); }

void Notifier::set_badge(const std::string& label) {
  state_->badge_wanted = label;
  state_->with_bus([](State& s) { s.show_badge(); });
}

}  // namespace vantel::gtk
