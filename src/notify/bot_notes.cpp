#include "notify/bot_notes.h"

#include <utility>

namespace vantel::notify {

Steps BotNotes::submit(const std::string& bot, Note note) {
  bots_[bot].next = std::move(note);
  return pump(bot);
}

// Sends the bot's newest note once nothing else is on its way for that bot, so that it
// always carries the id of the notification it replaces: a burst of notes for one bot
// leaves one notification, never several.
Steps BotNotes::pump(const std::string& bot) {
  BotNote& note = bots_[bot];
  if (note.sending || !note.next) return {};
  if (caps_state_ != Caps::known) return ask();
  Steps steps;
  steps.notify.push_back(send(bot, note));
  return steps;
}

Steps BotNotes::ask() {
  if (caps_state_ == Caps::asking) return {};
  caps_state_ = Caps::asking;
  Steps steps;
  steps.ask = CapabilitiesQuestion{++caps_serial_, generation_};
  return steps;
}

NotifyRequest BotNotes::send(const std::string& bot, BotNote& note) {
  Note out = std::move(*note.next);
  note.next.reset();
  note.sending = true;
  return NotifyRequest{bot, generation_, notify_arguments(out, caps_, note.id, app_id_)};
}

Steps BotNotes::capabilities_answered(const CapabilitiesQuestion& question,
                                      const std::optional<std::vector<std::string>>& caps) {
  if (question.serial != caps_serial_) return {};
  if (question.server != generation_) {
    // Another server answered or took over meanwhile: ask the one now running.
    caps_state_ = Caps::unknown;
    return ask();
  }
  if (!caps) {
    // No server, and none that the bus could start: the waiting notes are dropped, as the
    // system drops what it cannot show. A later note asks again.
    caps_state_ = Caps::unknown;
    for (auto& [bot, note] : bots_) note.next.reset();
    return {};
  }
  caps_ = read_capabilities(*caps);
  caps_state_ = Caps::known;
  Steps steps;
  for (auto& [bot, note] : bots_)
    if (note.next && !note.sending) steps.notify.push_back(send(bot, note));
  return steps;
}

Steps BotNotes::notify_answered(const NotifyRequest& request, std::optional<std::uint32_t> id) {
  BotNote& note = bots_[request.bot];
  note.sending = false;
  // A refused or failed notification is dropped, as the system drops what it cannot show.
  if (id && request.server == generation_) {
    note.id = *id;
    note.acted_on = false;  // a new notification, even under the id of the one it replaced
  }
  return pump(request.bot);
}

void BotNotes::server_owner(const std::string& owner) {
  if (owner == server_) return;
  const bool had_one = !server_.empty();
  server_ = owner;
  // Ids and capabilities learnt while no owner was known yet came from this one.
  if (!had_one) return;
  ++generation_;
  if (caps_state_ == Caps::known) caps_state_ = Caps::unknown;  // a question still out sees the new generation
  for (auto& [bot, note] : bots_) note.id = 0;
  tokens_.clear();
}

// Only the running server speaks for its notifications; anyone else on the bus could send
// these signals to us.
bool BotNotes::from_server(std::string_view sender) const { return !server_.empty() && sender == server_; }

const std::string* BotNotes::bot_of(std::uint32_t id) const {
  if (id == 0) return nullptr;
  for (const auto& [bot, note] : bots_)
    if (note.id == id) return &bot;
  return nullptr;
}

// "default" is a click on the notification itself, the other action its button: both open
// the bot, with the token the server sent for this click, if it sent one.
std::optional<Click> BotNotes::action_invoked(std::string_view sender, std::uint32_t id) {
  if (!from_server(sender)) return std::nullopt;
  std::string token;
  if (auto t = tokens_.find(id); t != tokens_.end()) {
    token = std::move(t->second);
    tokens_.erase(t);
  }
  const std::string* bot = bot_of(id);
  if (bot == nullptr) return std::nullopt;
  BotNote& note = bots_[*bot];
  if (note.acted_on) return std::nullopt;
  note.acted_on = true;
  return Click{*bot, std::move(token)};
}

void BotNotes::activation_token(std::string_view sender, std::uint32_t id, std::string token) {
  if (from_server(sender) && bot_of(id) != nullptr) tokens_[id] = std::move(token);
}

void BotNotes::closed(std::string_view sender, std::uint32_t id) {
  if (!from_server(sender)) return;
  if (id != 0)
    for (auto& [bot, note] : bots_)
      if (note.id == id) note.id = 0;
  tokens_.erase(id);
}

}  // namespace vantel::notify
