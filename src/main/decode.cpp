// Decoding of page messages. An object is tagged by its "type" key; the array form
// carries the type first and the fields after it in declaration order.
#include <limits>

#include "common/json_tree.h"
#include "main/ipc.h"

namespace vantel {

namespace {

using json::Value;
using Err = Failure<DecodeError>;

Err bad(std::string why) { return fail(std::move(why)); }

// Reads the fields of one record either from an object (each exactly once, others
// ignored) or from an array (exactly the fields, in order, after `skip` leading items).
class Fields {
 public:
  Fields(const Value& v, std::size_t skip) : v_(v), skip_(skip) {}

  // Checks the array form's length; objects always pass.
  bool shape_ok(std::size_t n) const { return !v_.is_array() || v_.items.size() == skip_ + n; }

  Result<const Value*, DecodeError> get(std::string_view name, std::size_t index) const {
    if (v_.is_array()) return &v_.items[skip_ + index];
    const std::size_t n = v_.count(name);
    if (n == 0) return bad("missing field " + std::string(name));
    if (n > 1) return bad("duplicate field " + std::string(name));
    return v_.find(name);
  }

 private:
  const Value& v_;
  std::size_t skip_;
};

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

#define TRY_FIELD(var, expr)                     \
  auto var##_r = (expr);                         \
  if (!var##_r) return bad(var##_r.error());     \
  auto var = std::move(var##_r).value();

#define TRY_GET(var, conv, name, index)          \
  auto var##_p = f.get(name, index);             \
  if (!var##_p) return bad(var##_p.error());     \
  TRY_FIELD(var, conv(*var##_p))

constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();

Result<std::uint64_t, DecodeError> read_id(const Fields& f) {
  if (!f.shape_ok(1)) return bad("wrong number of fields");
  auto p = f.get("id", 0);
  if (!p) return bad(p.error());
  return as_u64(*p, U64_MAX);
}

Result<TrayBot, DecodeError> read_bot(const Value& v) {
  if (!v.is_object() && !v.is_array()) return bad("bot is not an object");
  Fields f(v, 0);
  if (!f.shape_ok(5)) return bad("wrong number of bot fields");
  TRY_GET(id, as_string, "id", 0);
  TRY_GET(name, as_string, "name", 1);
  TRY_GET(color, as_string, "color", 2);
  TRY_GET(unread, as_bool, "unread", 3);
  TRY_GET(running, as_bool, "running", 4);
  return TrayBot{std::move(id), std::move(name), std::move(color), unread, running};
}

Result<MenuBarState, DecodeError> read_state(const Fields& f) {
  if (!f.shape_ok(5)) return bad("wrong number of fields");
  auto bots_p = f.get("bots", 0);
  if (!bots_p) return bad(bots_p.error());
  if (!(*bots_p)->is_array()) return bad("bots is not an array");
  MenuBarState state;
  for (const Value& b : (*bots_p)->items) {
    TRY_FIELD(bot, read_bot(b));
    state.bots.push_back(std::move(bot));
  }
  auto badge_p = f.get("badge", 1);
  if (!badge_p) return bad(badge_p.error());
  TRY_FIELD(badge, as_u64(*badge_p, U32_MAX));
  state.badge = static_cast<std::uint32_t>(badge);
  TRY_GET(notifications, as_bool, "notifications", 2);
  TRY_GET(tray, as_bool, "tray", 3);
  TRY_GET(show_badge, as_bool, "show_badge", 4);
  state.notifications = notifications;
  state.tray = tray;
  state.show_badge = show_badge;
  return state;
}

template <typename T>
Result<Ipc, DecodeError> with_id(const Fields& f) {
  auto id = read_id(f);
  if (!id) return bad(id.error());
  return Ipc{T{*id}};
}

template <typename T>
Result<Ipc, DecodeError> bare(const Fields& f) {
  if (!f.shape_ok(0)) return bad("wrong number of fields");
  return Ipc{T{}};
}

Result<Ipc, DecodeError> decode_variant(std::string_view type, const Fields& f) {
  if (type == "permission") return with_id<ipc::Permission>(f);
  if (type == "request_permission") return with_id<ipc::RequestPermission>(f);
  if (type == "notify") {
    if (!f.shape_ok(3)) return bad("wrong number of fields");
    TRY_GET(title, as_string, "title", 0);
    TRY_GET(body, as_string, "body", 1);
    TRY_GET(bot, as_string, "bot", 2);
    return Ipc{ipc::Notify{std::move(title), std::move(body), std::move(bot)}};
  }
  if (type == "state") {
    TRY_FIELD(state, read_state(f));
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
    auto id_p = f.get("id", 0);
    if (!id_p) return bad(id_p.error());
    TRY_FIELD(id, as_u64(*id_p, U64_MAX));
    TRY_GET(job, as_string, "job", 1);
    return Ipc{ipc::Relay{id, std::move(job)}};
  }
  return bad("unknown type");
}

}  // namespace

Result<Ipc, DecodeError> decode_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return bad(doc.error());
  const Value& v = *doc;
  if (v.is_object()) {
    const std::size_t n = v.count("type");
    if (n != 1) return bad(n == 0 ? "missing type" : "duplicate type");
    const Value* type = v.find("type");
    if (!type->is_string()) return bad("type is not a string");
    return decode_variant(type->s, Fields(v, 0));
  }
  if (v.is_array()) {
    if (v.items.empty() || !v.items[0].is_string()) return bad("array without type");
    return decode_variant(v.items[0].s, Fields(v, 1));
  }
  return bad("not an object");
}

}  // namespace vantel
