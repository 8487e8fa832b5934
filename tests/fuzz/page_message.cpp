// Page messages: everything the page posts goes through decode_message. A
// message that decodes is written back in both of its forms (an object with
// its members in reverse order, and the array form), and each of them decodes
// to the same message again. Every text the decoder hands on is valid UTF-8.
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_text.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "main/ipc.h"

using namespace vantel;

namespace {

// The "type" of each alternative, in the order of the variant.
constexpr const char* TYPE_NAMES[] = {"permission",   "request_permission", "notify",          "state",
                                      "quit",         "update_state",       "update",          "drag_window",
                                      "minimize",     "toggle_maximize",    "close_window",    "title_double_click",
                                      "window_state", "relay_probe",        "relay"};
// encode picks a name by message.index(), so the two lengths have to agree. This catches a missing
// or extra entry but not two swapped ones; the order has to be kept by hand.
static_assert(std::size(TYPE_NAMES) == std::variant_size_v<Ipc>);

// The fields of each message, for comparing two of the same type.
auto fields(const ipc::Permission& m) { return std::tie(m.id); }
auto fields(const ipc::RequestPermission& m) { return std::tie(m.id); }
auto fields(const ipc::Notify& m) { return std::tie(m.title, m.body, m.bot); }
auto fields(const ipc::State& m) { return std::tie(m.state); }
auto fields(const ipc::UpdateState& m) { return std::tie(m.id); }
auto fields(const ipc::WindowState& m) { return std::tie(m.id); }
auto fields(const ipc::RelayProbe& m) { return std::tie(m.id); }
auto fields(const ipc::Relay& m) { return std::tie(m.id, m.job); }
// Taken by every message without an overload above. Two empty tuples compare equal, so for these
// the type alone decides; a message that gains a field needs its own overload, or same() passes
// over it.
template <typename Bare>
std::tuple<> fields(const Bare&) {
  return {};
}

bool same(const Ipc& a, const Ipc& b) {
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Null when b holds another alternative, so messages of different types compare unequal
        // and y is not dereferenced.
        const T* y = std::get_if<T>(&b);
        return y != nullptr && fields(x) == fields(*y);
      },
      a);
}

// One field as JSON text, under its name.
using Written = std::vector<std::pair<std::string, std::string>>;

std::string boolean(bool v) { return v ? "true" : "false"; }

// The array form carries no names, so its order is what tells the values apart: id, name, color,
// unread, running. The object form lists the same five in reverse, so that reading it cannot
// depend on their order.
std::string bot_json(const TrayBot& bot, bool as_array) {
  if (as_array) {
    return "[" + json_string(bot.id) + "," + json_string(bot.name) + "," + json_string(bot.color) + "," +
           boolean(bot.unread) + "," + boolean(bot.running) + "]";
  }
  return "{\"running\":" + boolean(bot.running) + ",\"unread\":" + boolean(bot.unread) +
         ",\"color\":" + json_string(bot.color) + ",\"name\":" + json_string(bot.name) +
         ",\"id\":" + json_string(bot.id) + "}";
}

// The pairs stand in the order of the array form, where encode drops the names; moving one changes
// what the decoder sees at that position.
Written written(const ipc::Notify& m, bool) {
  return {{"title", json_string(m.title)}, {"body", json_string(m.body)}, {"bot", json_string(m.bot)}};
}
// The form is passed down to the bots, so a state in array form holds its bots as arrays too.
Written written(const ipc::State& m, bool as_array) {
  std::string bots = "[";
  for (const TrayBot& bot : m.state.bots) {
    // More than the opening bracket means a bot is already written. With no bots the text stays
    // "[]".
    if (bots.size() > 1) bots += ",";
    bots += bot_json(bot, as_array);
  }
  bots += "]";
  return {{"bots", bots},
          {"badge", std::to_string(m.state.badge)},
          {"notifications", boolean(m.state.notifications)},
          {"tray", boolean(m.state.tray)},
          {"show_badge", boolean(m.state.show_badge)}};
}
Written written(const ipc::Relay& m, bool) { return {{"id", std::to_string(m.id)}, {"job", json_string(m.job)}}; }
template <typename T>
Written written(const T& m, bool) {
  // Chosen at compile time: a message with an id writes just that number, one without writes no
  // fields at all.
  if constexpr (requires { m.id; }) {
    return {{"id", std::to_string(m.id)}};
  } else {
    return {};
  }
}

// A permission with id 7 becomes ["permission",7] or {"id":7,"type":"permission"}.
std::string encode(const Ipc& message, bool as_array) {
  const Written w = std::visit([as_array](const auto& m) { return written(m, as_array); }, message);
  const std::string type = json_string(TYPE_NAMES[message.index()]);
  if (as_array) {
    std::string out = "[" + type;
    for (const auto& [name, value] : w) out += "," + value;
    return out + "]";
  }
  std::string out = "{";
  // Each member brings its own trailing comma, and the type always follows, so the object is well
  // formed even when there are no fields.
  for (auto it = w.rbegin(); it != w.rend(); ++it) out += json_string(it->first) + ":" + it->second + ",";
  return out + "\"type\":" + type + "}";
}

// Messages other than these three pass without a look; a new one that carries text needs a branch
// here.
bool texts_are_utf8(const Ipc& message) {
  if (const auto* n = std::get_if<ipc::Notify>(&message))
    return is_valid_utf8(n->title) && is_valid_utf8(n->body) && is_valid_utf8(n->bot);
  if (const auto* r = std::get_if<ipc::Relay>(&message)) return is_valid_utf8(r->job);
  if (const auto* s = std::get_if<ipc::State>(&message)) {
    for (const TrayBot& bot : s->state.bots)
      if (!is_valid_utf8(bot.id) || !is_valid_utf8(bot.name) || !is_valid_utf8(bot.color)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = decode_message(fuzz_text(data, size));
  // A refused input ends the run with no further check.
  if (!decoded) return 0;
  const Ipc& message = *decoded;
  FUZZ_CHECK(texts_are_utf8(message));
  for (const bool as_array : {false, true}) {
    const std::string text = encode(message, as_array);
    const auto again = decode_message(text);
    // Has to come before the comparison, which dereferences the result.
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same(*again, message));
  }
  return 0;
}
