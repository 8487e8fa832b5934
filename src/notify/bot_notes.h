#pragma once
// The rules of the shell's notifications on a freedesktop notification server: one
// notification per bot, each new note replacing the bot's last, and at most MAX_BOTS bots
// with one at a time; what the server can do, asked once per server; and which signals
// speak for our notifications. The bus side carries out the steps this returns and
// reports the answers back.
#include <cstddef>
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

// What to do next, in order: at most one question, the notifications to close (by the
// running server's id), then the notifications to send.
struct Steps {
  std::optional<CapabilitiesQuestion> ask;
  std::vector<std::uint32_t> close;
  std::vector<NotifyRequest> notify;
};

// Bots that may have a notification shown, on its way or waiting at one time: as many as
// one page state may list. A note for a further bot takes the place of the bot that was
// noted longest ago and is not on its way (its notification is closed); when every one is
// on its way, the note is dropped. So a page that posts for ever new bot ids keeps at most
// this many notifications on the desktop and this many calls out.
inline constexpr std::size_t MAX_BOTS = 1000;

// A click on one of our notifications: the bot to open and the activation token the
// server sent for the click (empty when it sent none).
struct Click {
  std::string bot;
  std::string activation_token;
};

class BotNotes {
 public:
  explicit BotNotes(std::string app_id, std::size_t max_bots = MAX_BOTS)
      : app_id_(std::move(app_id)), max_bots_(max_bots) {}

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
    std::uint64_t noted = 0;   // when the page last posted for this bot (a count of notes)
  };
  using Bots = std::map<std::string, BotNote>;
  enum class Caps { unknown, asking, known };

  Steps pump(Bots::iterator bot);
  // Makes room for one more bot: the steps that close the one whose place it takes, or
  // nullopt when there is no room.
  std::optional<Steps> make_room();
  // Forgets a bot with nothing shown, on its way or waiting.
  void forget_if_idle(Bots::iterator bot);
  Steps ask();
  NotifyRequest send(const std::string& bot, BotNote& note);
  bool from_server(std::string_view sender) const;
  const std::string* bot_of(std::uint32_t id) const;

  std::string app_id_;
  std::size_t max_bots_;
  Bots bots_;
  std::uint64_t notes_ = 0;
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
