// Decoding of page messages. An object is tagged by its "type" key; the array form
// carries the type first and the fields after it in declaration order.
#include <limits>
#include <string>

#include "common/json_tree.h"
#include "main/ipc.h"
#include "notify/bot_notes.h"

namespace vantel {

// The notifier keeps as many bots as one state may list.
static_assert(notify::MAX_BOTS == MAX_STATE_BOTS);

namespace {

using json::Value;
using Err = Failure<DecodeError>;

// The Failure carries no value type, so this one helper serves functions whose Results hold
// different values.
Err bad(std::string why) { return fail(std::move(why)); }

// Reads the fields of one record either from an object (each exactly once, others
// ignored) or from an array (exactly the fields, in order, after `skip` leading items).
class Fields {
 public:
  // `skip` is 1 for a message in array form, whose first item is the type, and 0 for objects and
  // for the bots inside a state, which carry no type.
  Fields(const Value& v, std::size_t skip) : v_(v), skip_(skip) {}

  // Checks the array form's length; objects always pass.
  bool shape_ok(std::size_t n) const { return !v_.is_array() || v_.items.size() == skip_ + n; }

  // The array branch has no bounds check of its own, so shape_ok must have passed first. In
  // ["state", bots, 3, true, true, false], "badge" has index 1 and skip is 1, which picks
  // items[2], the 3. The object branch ignores `index` and goes by name.
  Result<const Value*, DecodeError> get(std::string_view name, std::size_t index) const {
    if (v_.is_array()) return &v_.items[skip_ + index];
    const std::size_t n = v_.count(name);
    if (n == 0) return bad("missing field " + std::string(name));
    if (n > 1) return bad("duplicate field " + std::string(name));
    return v_.find(name);
  }

 private:
  // A reference, not a copy: the parsed tree must outlive this reader and the pointers that get
  // returns. decode_message holds the tree until decoding is over.
  const Value& v_;
  std::size_t skip_;
};

// Only the Unsigned kind passes; a number the parser stored as another kind is refused, not
// converted. `max` is inclusive.
Result<std::uint64_t, DecodeError> as_u64(const Value* v, std::uint64_t max) {
  if (v->kind != Value::Kind::Unsigned || v->u > max) return bad("not an integer in range");
  return v->u;
}
Result<std::string, DecodeError> as_string(const Value* v) {
  if (!v->is_string()) return bad("not a string");
  return v->s;
}
Result<bool, DecodeError> as_bool(const Value* v) {
  if (!v->is_bool()) return bad("not a boolean");
  return v->b;
}

// The named field, read with its converter.
template <typename Convert>
auto read_field(const Fields& f, std::string_view name, std::size_t index, Convert convert)
    -> decltype(convert(nullptr)) {
  // The return type comes from convert(nullptr) inside decltype, which is never evaluated, so no
  // converter is run on that null.
  TRY_ASSIGN(const Value* v, f.get(name, index));
  return convert(v);
}

constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Fits only messages whose single field is the id, since the array form must then have exactly one
// item after the type.
Result<std::uint64_t, DecodeError> read_id(const Fields& f) {
  if (!f.shape_ok(1)) return bad("wrong number of fields");
  TRY_ASSIGN(const Value* v, f.get("id", 0));
  return as_u64(v, U64_MAX);
}

// The limit counts bytes, not characters, and a text of exactly MAX_BOT_TEXT bytes still passes.
Result<std::string, DecodeError> as_bot_text(const Value* v) {
  TRY_ASSIGN(std::string text, as_string(v));
  if (text.size() > MAX_BOT_TEXT) return bad("bot text longer than " + std::to_string(MAX_BOT_TEXT) + " bytes");
  return text;
}

Result<TrayBot, DecodeError> read_bot(const Value& v) {
  if (!v.is_object() && !v.is_array()) return bad("bot is not an object");
  Fields f(v, 0);
  // For an object this passes whatever its keys; a missing or repeated one is reported by the
  // reads below. The array form must have exactly five items, in the order of the indexes used
  // here.
  if (!f.shape_ok(5)) return bad("wrong number of bot fields");
  TRY_ASSIGN(std::string id, read_field(f, "id", 0, as_bot_text));
  TRY_ASSIGN(std::string name, read_field(f, "name", 1, as_bot_text));
  TRY_ASSIGN(std::string color, read_field(f, "color", 2, as_bot_text));
  TRY_ASSIGN(const bool unread, read_field(f, "unread", 3, as_bool));
  TRY_ASSIGN(const bool running, read_field(f, "running", 4, as_bool));
  return TrayBot{std::move(id), std::move(name), std::move(color), unread, running};
}

Result<MenuBarState, DecodeError> read_state(const Fields& f) {
  if (!f.shape_ok(5)) return bad("wrong number of fields");
  TRY_ASSIGN(const Value* bots, f.get("bots", 0));
  if (!bots->is_array()) return bad("bots is not an array");
  // Tested before the reserve and the loop, so an overlong list is refused before any bot is
  // converted.
  if (bots->items.size() > MAX_STATE_BOTS) return bad("more than " + std::to_string(MAX_STATE_BOTS) + " bots");
  MenuBarState state;
  state.bots.reserve(bots->items.size());
  for (const Value& b : bots->items) {
    // One bad bot fails the whole message; no shortened list is handed on.
    TRY_ASSIGN(TrayBot bot, read_bot(b));
    state.bots.push_back(std::move(bot));
  }
  TRY_ASSIGN(const Value* badge, f.get("badge", 1));
  // The U32_MAX bound makes the cast below lossless: 4294967295 is kept, 4294967296 is refused.
  TRY_ASSIGN(const std::uint64_t count, as_u64(badge, U32_MAX));
  state.badge = static_cast<std::uint32_t>(count);
  TRY_ASSIGN(state.notifications, read_field(f, "notifications", 2, as_bool));
  TRY_ASSIGN(state.tray, read_field(f, "tray", 3, as_bool));
  TRY_ASSIGN(state.show_badge, read_field(f, "show_badge", 4, as_bool));
  return state;
}

template <typename T>
Result<Ipc, DecodeError> with_id(const Fields& f) {
  // T has to be an alternative of Ipc that can be brace-initialised from the id alone.
  TRY_ASSIGN(const std::uint64_t id, read_id(f));
  return Ipc{T{id}};
}

template <typename T>
Result<Ipc, DecodeError> bare(const Fields& f) {
  // Strict for arrays only: ["quit", 1] is refused, while an object of type "quit" with an extra
  // key passes.
  if (!f.shape_ok(0)) return bad("wrong number of fields");
  return Ipc{T{}};
}

// Types are compared byte for byte, so "Quit" is unknown. Each branch checks the shape, directly
// or through its helper, before it reads a field. A new message type needs a branch here, with
// field indexes that match the order of its array form.
Result<Ipc, DecodeError> decode_variant(std::string_view type, const Fields& f) {
  if (type == "permission") return with_id<ipc::Permission>(f);
  if (type == "request_permission") return with_id<ipc::RequestPermission>(f);
  if (type == "notify") {
    if (!f.shape_ok(3)) return bad("wrong number of fields");
    TRY_ASSIGN(std::string title, read_field(f, "title", 0, as_string));
    TRY_ASSIGN(std::string body, read_field(f, "body", 1, as_string));
    TRY_ASSIGN(std::string bot, read_field(f, "bot", 2, as_string));
    return Ipc{ipc::Notify{std::move(title), std::move(body), std::move(bot)}};
  }
  if (type == "state") {
    TRY_ASSIGN(MenuBarState state, read_state(f));
    return Ipc{ipc::State{std::move(state)}};
  }
  if (type == "quit") return bare<ipc::Quit>(f);
  if (type == "update_state") return with_id<ipc::UpdateState>(f);
  if (type == "update") return bare<ipc::Update>(f);
  if (type == "drag_window") return bare<ipc::DragWindow>(f);
  if (type == "minimize") return bare<ipc::Minimize>(f);
  if (type == "toggle_maximize") return bare<ipc::ToggleMaximize>(f);
  if (type == "close_window") return bare<ipc::CloseWindow>(f);
  if (type == "title_double_click") return bare<ipc::TitleDoubleClick>(f);
  if (type == "window_state") return with_id<ipc::WindowState>(f);
  if (type == "relay_probe") return with_id<ipc::RelayProbe>(f);
  if (type == "relay") {
    if (!f.shape_ok(2)) return bad("wrong number of fields");
    // The id is read here and not through read_id, whose check for a single field would refuse the
    // array form with its two.
    TRY_ASSIGN(const Value* id_field, f.get("id", 0));
    TRY_ASSIGN(const std::uint64_t id, as_u64(id_field, U64_MAX));
    TRY_ASSIGN(std::string job, read_field(f, "job", 1, as_string));
    return Ipc{ipc::Relay{id, std::move(job)}};
  }
  return bad("unknown type");
}

}  // namespace

Result<Ipc, DecodeError> decode_message(std::string_view text) {
  // Counted on the raw text, ahead of the parse, so a message with too many values is turned away
  // before a tree is built for it.
  if (json::more_values_than(text, MAX_MESSAGE_VALUES))
    return bad("more than " + std::to_string(MAX_MESSAGE_VALUES) + " values");
  TRY_ASSIGN(const Value v, json::parse(text));
  if (v.is_object()) {
    const std::size_t n = v.count("type");
    // A repeated "type" is an error, so the outcome does not depend on which of the two a lookup
    // would return.
    if (n != 1) return bad(n == 0 ? "missing type" : "duplicate type");
    const Value* type = v.find("type");
    if (!type->is_string()) return bad("type is not a string");
    return decode_variant(type->s, Fields(v, 0));
  }
  if (v.is_array()) {
    // The emptiness test has to come first, as items[0] does not exist in an empty array.
    if (v.items.empty() || !v.items[0].is_string()) return bad("array without type");
    return decode_variant(v.items[0].s, Fields(v, 1));
  }
  return bad("not an object");
}

}  // namespace vantel
