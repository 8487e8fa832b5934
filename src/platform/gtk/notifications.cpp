/*
 * Turns the shell's requests into calls and signals on the session bus, and posts answers and
 * clicks back through a Proxy. Notifier forwards to State, which connects asynchronously: work
 * that comes earlier waits in a list until the connection is there or has failed. Bot
 * notifications go round a loop in which BotNotes decides the next steps, carry_out makes the
 * calls and the answers return to BotNotes. The badge has a path of its own, as a broadcast
 * signal. One cancellable ties the pending calls to the State, so a late answer does not reach a
 * deleted one.
 */
#include "platform/gtk/notifications.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "notify/bot_notes.h"
#include "platform/gtk/gtk_notifications.h"

namespace vantel::gtk {

namespace {

using notify::SERVICE;
using notify::SERVICE_PATH;

// The introspection XML below spells this name out again. The two must agree, since the object is
// registered under the XML's name and the signal goes out under this one.
constexpr const char* BADGE_INTERFACE = "com.canonical.Unity.LauncherEntry";
// Docks that show launcher counts own this name; one that starts (or restarts) after
// the count was set is sent the count again when the name appears.
constexpr const char* DOCK_SERVICE = "com.canonical.Unity";

// Besides the Update signal, the entry answers Query with the properties it last sent,
// as the entries of libunity do, for a dock that asks instead of waiting.
constexpr const char* BADGE_INTROSPECTION =
    "<node>"
    "<interface name='com.canonical.Unity.LauncherEntry'>"
    "<method name='Query'><arg type='a{sv}' name='properties' direction='out'/></method>"
    "<signal name='Update'><arg type='s' name='app_uri'/><arg type='a{sv}' name='properties'/></signal>"
    "</interface>"
    "</node>";

// The result is floating. Both users pass it to g_variant_new under '@a{sv}', which takes it over,
// so neither unrefs it.
GVariant* badge_dictionary(const notify::Badge& badge) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(badge.count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(badge.visible));
  return g_variant_builder_end(&properties);
}

// The builders have definite types, so a note without actions or hints still gives valid empty
// arrays. g_variant_new ends both builders and copies the strings, so the floating result does not
// depend on `a`.
GVariant* notify_parameters(const notify::NotifyArguments& a) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const std::string& action : a.actions) g_variant_builder_add(&actions, "s", action.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Each value is wrapped as a string variant, so a.hints can carry only hints whose D-Bus type is
  // a string.
  for (const auto& [name, value] : a.hints)
    g_variant_builder_add(&hints, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  return g_variant_new("(susssasa{sv}i)", a.app_name.c_str(), a.replaces_id, a.app_icon.c_str(), a.summary.c_str(),
                       a.body.c_str(), &actions, &hints, a.expire_timeout);
}

// The strings of a reply of type (as).
std::vector<std::string> string_list(GVariant* reply) {
  std::vector<std::string> out;
  GVariantIter* list = nullptr;
  const gchar* item = nullptr;
  // 'as' allocates an iterator that has to be freed, while '&s' lends pointers into the reply,
  // hence the copies in `out`. Callers request the reply type (as), and GDBus turns an answer of
  // another type into an error, so the format matches here.
  g_variant_get(reply, "(as)", &list);
  while (g_variant_iter_next(list, "&s", &item)) out.emplace_back(item);
  g_variant_iter_free(list);
  return out;
}

// Only ~State cancels, so true means that the State behind a callback may be gone already.
bool is_cancelled(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

// GLib holds this object's address as callback data for watches, subscriptions and calls, so it
// must stay in place while they exist and undo them when it ends.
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

  // Leaves `connecting` once, in on_bus. `bus` is non-null just when the state is `ready`.
  enum class Bus { connecting, ready, failed };
  Bus bus_state = Bus::connecting;
  GDBusConnection* bus = nullptr;
  std::vector<std::function<void(State&)>> waiting_for_bus;

  // For this and the ids below, 0 means that nothing is registered, and ~State skips it.
  guint watch = 0;
  guint dock_watch = 0;
  guint badge_object = 0;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint token_subscription = 0;

  notify::BotNotes notes{build::APP_ID};
  // GNOME Shell's own way, used while something owns org.gtk.Notifications.
  std::unique_ptr<GtkNotifications> gtk;
  notify::LauncherBadge badge;
  const std::string badge_path = notify::launcher_entry_path(build::APP_ID);

  explicit State(Proxy p) : proxy(std::move(p)) {}

  // The badge goes first, while the connection is still held. Then the handlers are dropped, and
  // the cancel makes each call in flight end in on_reply as cancelled, which frees its Pending
  // without touching the State. The connection is unreferenced but not closed, since g_bus_get
  // shares it within the process.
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
    // Tested before `data` is used: after a cancel it points to a deleted State.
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
      // Comes before the waiting jobs, so a note that had to wait finds `gtk` and the signal
      // subscriptions in place.
      s->start();
    }
    g_clear_error(&error);
    // The jobs run after a failed connection too, so a permission question that waited still gets
    // its answer.
    auto work = std::move(s->waiting_for_bus);
    s->waiting_for_bus.clear();
    for (auto& job : work) job(*s);
  }

  // Runs the job at once when the outcome of connecting is known. After a failure it runs with
  // `bus` null, so each job that needs the bus has to check bus_state itself.
  void with_bus(std::function<void(State&)> job) {
    if (bus_state == Bus::connecting)
      waiting_for_bus.push_back(std::move(job));
    else
      job(*this);
  }

  // Needs a ready bus. The Pending lives until on_reply, which GLib calls once per call, and
  // floating `parameters` are taken over. A null reply_type accepts any answer; otherwise a
  // mismatch reaches `done` as an error with a null reply. The -1 is GDBus's default timeout.
  void call(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const char* reply_type, Done done) {
    auto* pending = new Pending{this, std::move(done)};
    g_dbus_connection_call(bus, destination, path, interface, method, parameters,
                           reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           &State::on_reply, pending);
  }

  // `done` runs for failures as well, with a null reply. It only borrows the reply, which is
  // released right afterwards, so a handler must copy what it keeps.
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
    // A watch reports the current owner, or that there is none, once at the start and then at each
    // change. A lost owner is passed on as an empty string.
    watch = g_bus_watch_name_on_connection(
        bus, SERVICE, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          static_cast<State*>(data)->notes.server_owner(owner);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->notes.server_owner(""); },
        this, nullptr);
    action_subscription = subscribe("ActionInvoked");
    closed_subscription = subscribe("NotificationClosed");
    export_badge();
    // A dock that already owns the name triggers this too, because a new watch reports an existing
    // owner.
    dock_watch = g_bus_watch_name_on_connection(
        bus, DOCK_SERVICE, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->resend_badge(); },
        nullptr, this, nullptr);
    token_subscription = subscribe("ActivationToken");
    gtk = std::make_unique<GtkNotifications>(bus);
    // A count wanted while the connection was still being made goes out here.
    show_badge();
  }

  guint subscribe(const char* signal) {
    // The null sender matches signals from any connection; on_signal hands the actual sender to
    // BotNotes with the id.
    return g_dbus_connection_signal_subscribe(bus, nullptr, SERVICE, signal, SERVICE_PATH, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
  }

  // --- permission ---

  void answer_permission(std::uint64_t id) {
    // Each way through posts one reply for the id: no bus or a failed question gives UNSUPPORTED,
    // an owner gives GRANTED, and no owner leads on to answer_if_activatable. Only a cancel ends
    // the chain without a reply.
    with_bus([id](State& s) {
      if (s.bus_state != Bus::ready) {
        s.reply(id, notify::UNSUPPORTED);
        return;
      }
      s.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
             g_variant_new("(s)", SERVICE), "(b)", [id](State& s, GVariant* reply, const GError*) {
               if (reply == nullptr) {
                 s.reply(id, notify::UNSUPPORTED);
                 return;
               }
               // 'b' writes a gboolean, which is an int, so a C++ bool would be too small for it.
               gboolean owned = FALSE;
               g_variant_get(reply, "(b)", &owned);
               if (owned) {
                 s.reply(id, notify::GRANTED);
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
           if (reply != nullptr)
             for (const std::string& name : string_list(reply)) found = found || name == SERVICE;
           s.reply(id, found ? notify::GRANTED : notify::UNSUPPORTED);
         });
  }

  void reply(std::uint64_t id, const char* value) { proxy->post(shell_event::Reply{value, id}); }

  // --- notifications ---

  void submit(const std::string& bot, notify::Note note) {
    if (bus_state != Bus::ready) return;  // no session bus: nowhere to show it
    // Asked for each note, not once, so a note follows the service that is there at that moment.
    // The callback puts the same note on the freedesktop path and therefore holds its own copies.
    if (gtk && gtk->in_use()) {
      gtk->send(bot, note, [this, bot, note] { carry_out(notes.submit(bot, note)); });
      return;
    }
    carry_out(notes.submit(bot, std::move(note)));
  }

  // The answers to GetCapabilities and Notify come back here with the steps BotNotes derives from
  // them, until it has none left. The calls share one connection, so a close is sent ahead of the
  // Notify calls of the same steps.
  void carry_out(notify::Steps steps) {
    if (steps.ask) ask_capabilities(*steps.ask);
    for (const std::uint32_t id : steps.close)
      call(SERVICE, SERVICE_PATH, SERVICE, "CloseNotification", g_variant_new("(u)", id), nullptr,
           [](State&, GVariant*, const GError*) {});
    for (notify::NotifyRequest& request : steps.notify) send(std::move(request));
  }

  void ask_capabilities(notify::CapabilitiesQuestion question) {
    call(SERVICE, SERVICE_PATH, SERVICE, "GetCapabilities", nullptr, "(as)",
         [question](State& s, GVariant* reply, const GError*) {
           // Stays without a value when the call failed, which differs from a service that
           // answered with an empty list.
           std::optional<std::vector<std::string>> caps;
           if (reply != nullptr) caps = string_list(reply);
           s.carry_out(s.notes.capabilities_answered(question, caps));
         });
  }

  void send(notify::NotifyRequest request) {
    // Built before the call, because the lambda moves `request` away and the order in which
    // arguments are evaluated is not fixed.
    GVariant* parameters = notify_parameters(request.arguments);
    call(SERVICE, SERVICE_PATH, SERVICE, "Notify", parameters, "(u)",
         [request = std::move(request)](State& s, GVariant* reply, const GError*) {
           std::optional<std::uint32_t> id;
           if (reply != nullptr) {
             guint32 given = 0;
             g_variant_get(reply, "(u)", &given);
             id = given;
           }
           s.carry_out(s.notes.notify_answered(request, id));
         });
  }

  // Each branch checks the parameter types first, since g_variant_get demands a matching format; a
  // signal of another shape is ignored.
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto* s = static_cast<State*>(data);
    const std::string_view from = sender != nullptr ? sender : "";
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      // The action's name is not looked at, so each action that BotNotes accepts opens the bot.
      // Without a click from BotNotes nothing is posted.
      if (auto click = s->notes.action_invoked(from, id))
        s->proxy->post(shell_event::OpenBot{std::move(click->bot), std::move(click->activation_token)});
    } else if (g_strcmp0(signal, "ActivationToken") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      // The service sends the token ahead of the ActionInvoked for the same id, so it is left with
      // BotNotes, whose click then carries it.
      s->notes.activation_token(from, id, token);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      s->notes.closed(from, id);
    }
  }

  // --- the launcher badge ---

  void show_badge() {
    if (bus_state != Bus::ready) return;
    // sent() is called only after the signal went out, so a failed emit is not booked as shown.
    const std::optional<notify::Badge> next = badge.change();
    if (!next || !emit_badge(*next)) return;
    badge.sent(*next);
    // Signals wait in the connection's queue: push this one out now.
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
  }

  // A dock appeared on the bus: it has not seen the count yet.
  void resend_badge() {
    const std::optional<notify::Badge> again = badge.for_new_dock();
    if (!again || !emit_badge(*again)) return;
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
  }

  // The count must not outlive the program on docks that keep the last value. Waits
  // until the signal has left: the process ends right after.
  void take_down_badge() {
    // Reached from Notifier::take_down_badge and again from ~State, so a second call must do no
    // harm. The bus is null when connecting failed or has not ended.
    if (bus == nullptr) return;
    const std::optional<notify::Badge> none = badge.take_down();
    if (!none) return;
    if (emit_badge(*none)) badge.sent(*none);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  bool emit_badge(const notify::Badge& shown) {
    const std::string uri = notify::launcher_app_uri(build::APP_ID);
    GError* error = nullptr;
    // The null destination makes it a broadcast. Success means that the signal was queued, not
    // that a dock received it, which is why the callers flush.
    const bool sent = g_dbus_connection_emit_signal(bus, nullptr, badge_path.c_str(), BADGE_INTERFACE, "Update",
                                                    g_variant_new("(s@a{sv})", uri.c_str(), badge_dictionary(shown)),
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
                                                  g_variant_new("(@a{sv})", badge_dictionary(s->badge.shown())));
          else
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        },
        nullptr, nullptr, {}};
    GError* error = nullptr;
    // Another part of this process could hold the path already; the signal still goes out then.
    badge_object = g_dbus_connection_register_object(bus, badge_path.c_str(), info->interfaces[0], &vtable, this,
                                                     nullptr, &error);
    // A failed registration leaves badge_object at 0. A successful one holds its own reference to
    // the interface description, so `info` can be released.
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
  state_->with_bus([title, body, bot](State& s) { s.submit(bot, notify::Note{title, body}); });
}

void Notifier::post_notice(const std::string& title, const std::string& body) {
  // Goes past BotNotes, so the id that Notify returns is dropped. If the capabilities question
  // fails, an empty list stands in and the notice is still sent.
  state_->with_bus([note = notify::Note{title, body}](State& s) {
    if (s.bus_state != State::Bus::ready) return;
    s.call(SERVICE, SERVICE_PATH, SERVICE, "GetCapabilities", nullptr, "(as)",
           [note](State& s, GVariant* reply, const GError*) {
             const notify::Capabilities caps =
                 notify::read_capabilities(reply ? string_list(reply) : std::vector<std::string>{});
             s.call(SERVICE, SERVICE_PATH, SERVICE, "Notify",
                    notify_parameters(notify::notice_arguments(note, caps, build::APP_ID)), "(u)",
                    [](State&, GVariant*, const GError*) {});
           });
  });
}

void Notifier::take_down_badge() {
  // `gtk` is null until the bus is ready, and stays so when connecting failed.
  state_->take_down_badge();
  if (state_->gtk) state_->gtk->withdraw_all();
}

void Notifier::set_badge(const notify::Badge& shown) {
  // Recorded at once, even while connecting: after calls with 3 and then 5, start() works with 5.
  state_->badge.want(shown);
  state_->with_bus([](State& s) { s.show_badge(); });
}

}  // namespace vantel::gtk
