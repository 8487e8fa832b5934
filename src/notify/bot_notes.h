#pragma once
// The rules of the shell's notifications on a freedesktop notification server: one
// notification per bot, each new note replacing the bot's last; what the server can do,
// asked once per server; and which signals speak for our notifications. The bus side
// carries out the steps this returns and reports the answers back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/notification.h"

namespace vantel::notify {

// A GetCapabilities call to make; its answer comes back with this question.
struct CapabilitiesQuestion {
  std::uint64_t serial = 0;
  std::uint64_t server = 0;  // the server generation asked
};

// A Notify call to make for one bot; its answer comes back with this request.
struct NotifyRequest {
  std::string bot;
  std::uint64_t server = 0;  // the server generation sent to
  NotifyArguments arguments;
};

// What to do next, in order: at most one question, then the notifications.
struct Steps {
  std::optional<CapabilitiesQuestion> ask;
  std::vector<NotifyRequest> notify;
};

// A click on one of our notifications: the bot to open and the activation token the
// server sent for the click (empty when it sent none).
struct Click {
  std::string bot;
  std::string activation_token;
};

class BotNotes {
 public:
  explicit BotNotes(std::string app_id) : app_id_(std::move(app_id)) {}

  // The page posts a note for a bot.
  Steps submit(const std::string& bot, Note note);
  // The server's capabilities, or nullopt when the call failed (no server, and none the
  // bus could start).
  Steps capabilities_answered(const CapabilitiesQuestion& question, const std::optional<std::vector<std::string>>& caps);
  // Notify's answer: the id the server gave, or nullopt when it refused or failed.
  Steps notify_answered(const NotifyRequest& request, std::optional<std::uint32_t> id);

  // The unique bus name that now owns the service, "" while none does.
  void server_owner(const std::string& owner);

  // The service's signals, with the unique name of their sender. A notification opens its
  // bot once: a second ActionInvoked for it (GNOME Shell sends two for one click on a
  // notification that replaced another) is no click, until a new note takes its place.
  std::optional<Click> action_invoked(std::string_view sender, std::uint32_t id);
  void activation_token(std::string_view sender, std::uint32_t id, std::string token);
  void closed(std::string_view sender, std::uint32_t id);

 private:
  // The notifier's view of one bot's notification.
  struct BotNote {
    std::uint32_t id = 0;      // the server's id of the one still shown; 0 for none
    bool acted_on = false;     // a click on the one still shown has opened the bot
    bool sending = false;      // a Notify for this bot is on its way
    std::optional<Note> next;  // the newest note not sent yet
  };
  enum class Caps { unknown, asking, known };

  Steps pump(const std::string& bot);
  Steps ask();
  NotifyRequest send(const std::string& bot, BotNote& note);
  bool from_server(std::string_view sender) const;
  const std::string* bot_of(std::uint32_t id) const;

  std::string app_id_;
  std::map<std::string, BotNote> bots_;
  // Activation tokens the server sent for our notifications (ActivationToken comes just
  // before the ActionInvoked it belongs to), by notification id.
  std::map<std::uint32_t, std::string> tokens_;
  // The server now running and a number that changes whenever a known server goes away or
  // another takes its place: ids and capabilities from an earlier server mean nothing to
  // the next.
  std::string server_;
  std::uint64_t generation_ = 0;
  Caps caps_state_ = Caps::unknown;
  std::uint64_t caps_serial_ = 0;
  Capabilities caps_;
};

}  // namespace vantel::notify
