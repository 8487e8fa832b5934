#include "notify/bot_notes.h"

#include <utility>

namespace vantel::notify {

Steps BotNotes::submit(const std::string& bot, Note note) {
  std::vector<std::uint32_t> close;
  auto it = bots_.find(bot);
  if (it == bots_.end()) {
    std::optional<Steps> room = make_room();
    if (!room) return {};  // every bot's notification is on its way: this note is dropped
    close = std::move(room->close);
    it = bots_.emplace(bot, BotNote{}).first;
  }
  it->second.next = std::move(note);
  it->second.noted = ++notes_;
  Steps steps = pump(it);
  steps.close = std::move(close);
  return steps;
}

// The bot noted longest ago gives up its place, unless its Notify is out (its answer
// would then find no bot, and the id it brings would stay on the desktop unknown).
std::optional<Steps> BotNotes::make_room() {
  if (bots_.size() < max_bots_) return Steps{};
  auto oldest = bots_.end();
  for (auto it = bots_.begin(); it != bots_.end(); ++it)
    if (!it->second.sending && (oldest == bots_.end() || it->second.noted < oldest->second.noted)) oldest = it;
  if (oldest == bots_.end()) return std::nullopt;
  Steps steps;
  if (const std::uint32_t id = oldest->second.id; id != 0) {
    steps.close.push_back(id);
    tokens_.erase(id);
  }
  bots_.erase(oldest);
  return steps;
}

void BotNotes::forget_if_idle(Bots::iterator bot) {
  const BotNote& note = bot->second;
  if (note.id == 0 && !note.sending && !note.next) bots_.erase(bot);
}

// Sends the bot's newest note once nothing else is on its way for that bot, so that it
// always carries the id of the notification it replaces: a burst of notes for one bot
// leaves one notification, never several.
Steps BotNotes::pump(Bots::iterator bot) {
  BotNote& note = bot->second;
  if (note.sending || !note.next) return {};
  if (caps_state_ != Caps::known) return ask();
  Steps steps;
  steps.notify.push_back(send(bot->first, note));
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
    for (auto it = bots_.begin(); it != bots_.end();) {
      it->second.next.reset();
      forget_if_idle(it++);
    }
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
  const auto bot = bots_.find(request.bot);
  if (bot == bots_.end()) return {};
  bot->second.sending = false;
  // A refused or failed notification is dropped, as the system drops what it cannot show.
  if (id && request.server == generation_) {
    bot->second.id = *id;
    bot->second.acted_on = false;  // a new notification, even under the id of the one it replaced
  }
  Steps steps = pump(bot);
  forget_if_idle(bot);
  return steps;
}

void BotNotes::server_owner(const std::string& owner) {
  if (owner == server_) return;
  const bool had_one = !server_.empty();
  server_ = owner;
  // Ids and capabilities learnt while no owner was known yet came from this one.
  if (!had_one) return;
  ++generation_;
  if (caps_state_ == Caps::known) caps_state_ = Caps::unknown;  // a question still out sees the new generation
  for (auto it = bots_.begin(); it != bots_.end();) {
    it->second.id = 0;
    forget_if_idle(it++);
  }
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
    for (auto it = bots_.begin(); it != bots_.end();) {
      if (it->second.id != id) {
        ++it;
        continue;
      }
      it->second.id = 0;
      forget_if_idle(it++);
    }
  tokens_.erase(id);
}

}  // namespace vantel::notify
