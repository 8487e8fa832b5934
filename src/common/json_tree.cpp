#include "common/json_tree.h"

#include <simdjson.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace vantel::json {

namespace {

constexpr std::size_t MAX_DEPTH = 256;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.b = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    if (v >= 0) {
      x.kind = Value::Kind::Unsigned;
      x.u = static_cast<std::uint64_t>(v);
    } else {
      x.kind = Value::Kind::Int;
      x.i = v;
    }
    return put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.u = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.s = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return refuse("binary value"); }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return refuse(ex.what());
  }

 private:
  std::vector<Value*> stack_;
  std::string pending_key_;

  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }
  // Places a finished value into its container (or as the root) and returns where it went.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(pending_key_), std::move(v));
    return &parent->members.back().second;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() >= MAX_DEPTH) return refuse("nested too deeply");
    Value v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

// The fast road: simdjson reads the text (validating its UTF-8, refusing control
// characters in strings, bad escapes and lone surrogates, numbers that overflow a
// double, anything after the value) and its document is copied into a Value tree.
// Object members keep their order, duplicates included. Whatever simdjson refuses
// goes to the SAX reader below, so the verdict and the error text of a refused
// text, and the reading of the integers simdjson does not take (beyond 64 bits,
// which nlohmann reads as floating point), stay nlohmann's.
class FastReader {
 public:
  // False when the tree could not be built this way (the caller reads the text again).
  bool read(std::string_view text, bool padded, Value& root) {
    simdjson::dom::element doc;
    const bool read = parser_.parse(text.data(), text.size(), !padded).get(doc) == simdjson::SUCCESS &&
                      copy(doc, root, 0);
    // Buffers for small texts are kept for the next one; those a big text (a relay job of
    // many MiB) needed are given back, or every thread that ever read one would hold
    // several times its size for the rest of the process.
    if (parser_.capacity() > KEPT_CAPACITY) parser_ = simdjson::dom::parser{};
    return read;
  }

 private:
  static constexpr std::size_t KEPT_CAPACITY = 1 << 20;
  simdjson::dom::parser parser_;

  // `depth`: how many containers enclose `from`.
  static bool copy(simdjson::dom::element from, Value& to, std::size_t depth) {
    using Type = simdjson::dom::element_type;
    switch (from.type()) {
      case Type::NULL_VALUE:
        to.kind = Value::Kind::Null;
        return true;
      case Type::BOOL:
        to.kind = Value::Kind::Bool;
        to.b = from.get_bool().value_unsafe();
        return true;
      case Type::INT64: {
        const std::int64_t v = from.get_int64().value_unsafe();
        if (v >= 0) {
          to.kind = Value::Kind::Unsigned;
          to.u = static_cast<std::uint64_t>(v);
        } else {
          to.kind = Value::Kind::Int;
          to.i = v;
        }
        return true;
      }
      case Type::UINT64:
        to.kind = Value::Kind::Unsigned;
        to.u = from.get_uint64().value_unsafe();
        return true;
      case Type::DOUBLE:
        to.kind = Value::Kind::Float;
        return true;
      case Type::STRING: {
        to.kind = Value::Kind::String;
        const std::string_view v = from.get_string().value_unsafe();
        to.s.assign(v.data(), v.size());
        return true;
      }
      case Type::ARRAY: {
        // The same bound as the SAX reader: the 257th enclosing container is refused.
        if (depth >= MAX_DEPTH) return false;
        to.kind = Value::Kind::Array;
        const simdjson::dom::array items = from.get_array().value_unsafe();
        to.items.reserve(items.size());  // size() saturates for huge arrays: only a hint
        for (simdjson::dom::element item : items)
          if (!copy(item, to.items.emplace_back(), depth + 1)) return false;
        return true;
      }
      case Type::OBJECT: {
        if (depth >= MAX_DEPTH) return false;
        to.kind = Value::Kind::Object;
        const simdjson::dom::object members = from.get_object().value_unsafe();
        to.members.reserve(members.size());
        for (simdjson::dom::key_value_pair member : members) {
          auto& [key, value] = to.members.emplace_back();
          key.assign(member.key.data(), member.key.size());
          if (!copy(member.value, value, depth + 1)) return false;
        }
        return true;
      }
    }
    return false;
  }
};

}  // namespace

Value::Value() = default;

std::size_t Value::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& [k, v] : members) n += (k == key);
  return n;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

bool more_values_than(std::string_view text, std::size_t limit) {
  std::size_t values = 1;
  bool opened = false;  // the last token was [ or {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (opened && c != ']' && c != '}') ++values;
    opened = false;
    if (c == '"') {
      // To the closing quote: one not preceded by an odd number of backslashes.
      for (;;) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) return values > limit;  // no closing quote: not JSON
        const char* run = quote;
        while (run > p && run[-1] == '\\') --run;
        p = quote + 1;
        if ((quote - run) % 2 == 0) break;
      }
    } else if (c == ',') {
      ++values;
    } else if (c == '[' || c == '{') {
      opened = true;
    }
    if (values > limit) return true;
  }
  return false;
}

Status<> check_raw_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail(std::string("byte-order mark before the value"));
  if (text.find('\0') != std::string_view::npos) return fail(std::string("NUL byte in the text"));
  return {};
}

static_assert(TEXT_PADDING >= simdjson::SIMDJSON_PADDING);

namespace {

Result<Value> read_text(std::string_view text, bool padded) {
  TRY(check_raw_text(text));
  {
    // One reader a thread: its parser keeps its buffers from one small text to the
    // next, instead of taking and first touching fresh memory every time.
    thread_local FastReader fast;
    Value root;
    if (fast.read(text, padded, root)) return root;
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(std::string(ex.what()));
  }
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

}  // namespace

Result<Value> parse(std::string_view text) { return read_text(text, false); }

Result<Value> parse_padded(std::string_view text) { return read_text(text, true); }

}  // namespace vantel::json
