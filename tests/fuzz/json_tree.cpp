// The shared JSON tree on any text, against nlohmann's own document reader.
// - Whatever the tree reads, nlohmann reads to the same values: kinds,
//   integers, strings, the members' keys, and for a key given more than once
//   the last value (the one nlohmann keeps).
// - The tree refuses only what nlohmann refuses, a leading byte-order mark,
//   a NUL byte (where nlohmann would stop reading, taking it for the end), or
//   nesting deeper than 256.
// - Every string it holds, keys too, is valid UTF-8.
// - The tree written out again reads to the same tree, member order and
//   duplicate keys kept.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/json_text.h"
#include "common/json_tree.h"
#include "common/text.h"
#include "fuzz_check.h"

using nlohmann::json;
using vantel::is_valid_utf8;
using vantel::json_string;
using Kind = vantel::json::Value::Kind;
using Tree = vantel::json::Value;

namespace {

constexpr std::size_t DEEPEST = 256;

bool same_as_document(const Tree& t, const json& j) {
  switch (t.kind) {
    case Kind::Null:
      return j.is_null();
    case Kind::Bool:
      return j.is_boolean() && j.get<bool>() == t.b;
    case Kind::Int:
      return j.is_number_integer() && !j.is_number_unsigned() && t.i < 0 && j.get<std::int64_t>() == t.i;
    case Kind::Unsigned:
      if (j.is_number_unsigned()) return j.get<std::uint64_t>() == t.u;
      return j.is_number_integer() && t.u == 0 && j.get<std::int64_t>() == 0;  // "-0"
    case Kind::Float:
      return j.is_number_float();
    case Kind::String:
      return j.is_string() && j.get<std::string>() == t.s;
    case Kind::Array:
      if (!j.is_array() || j.size() != t.items.size()) return false;
      for (std::size_t i = 0; i < t.items.size(); ++i)
        if (!same_as_document(t.items[i], j[i])) return false;
      return true;
    case Kind::Object: {
      if (!j.is_object()) return false;
      std::set<std::string> keys;
      for (const auto& [key, value] : t.members) keys.insert(key);
      if (keys.size() != j.size()) return false;
      for (const std::string& key : keys) {
        const Tree* last = nullptr;
        for (const auto& [k, v] : t.members)
          if (k == key) last = &v;
        const auto it = j.find(key);
        if (it == j.end() || !same_as_document(*last, *it)) return false;
      }
      return true;
    }
  }
  return false;
}

bool same_tree(const Tree& a, const Tree& b) {
  if (a.kind != b.kind || a.b != b.b || a.i != b.i || a.u != b.u || a.s != b.s) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same_tree(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same_tree(a.members[i].second, b.members[i].second))
      return false;
  return true;
}

bool all_utf8(const Tree& t) {
  if (t.kind == Kind::String && !is_valid_utf8(t.s)) return false;
  for (const Tree& item : t.items)
    if (!all_utf8(item)) return false;
  for (const auto& [key, value] : t.members)
    if (!is_valid_utf8(key) || !all_utf8(value)) return false;
  return true;
}

// How deep the containers of a well-formed text nest. Counted on the text,
// not on nlohmann's document, which drops all but the last of duplicate keys.
std::size_t nesting(std::string_view text) {
  std::size_t open = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++open);
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return deepest;
}

// Floats are written as one float: the tree keeps only their kind.
void write(const Tree& t, std::string& out) {
  switch (t.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += t.b ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(t.i); break;
    case Kind::Unsigned: out += std::to_string(t.u); break;
    case Kind::Float: out += "-2.5e-3"; break;
    case Kind::String: out += json_string(t.s); break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < t.items.size(); ++i) {
        if (i) out += ',';
        write(t.items[i], out);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < t.members.size(); ++i) {
        if (i) out += ',';
        out += json_string(t.members[i].first) + ':';
        write(t.members[i].second, out);
      }
      out += '}';
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto tree = vantel::json::parse(text);
  const json doc = json::parse(text, nullptr, false);

  const bool nul = text.find('\0') != std::string_view::npos;
  if (!tree) {
    FUZZ_CHECK(doc.is_discarded() || text.starts_with("\xEF\xBB\xBF") || nul || nesting(text) > DEEPEST);
    return 0;
  }
  FUZZ_CHECK(!doc.is_discarded() && !text.starts_with("\xEF\xBB\xBF") && !nul);
  FUZZ_CHECK(nesting(text) <= DEEPEST);
  FUZZ_CHECK(same_as_document(*tree, doc));
  FUZZ_CHECK(all_utf8(*tree));

  std::string written;
  write(*tree, written);
  const auto again = vantel::json::parse(written);
  FUZZ_CHECK(again.ok() && same_tree(*again, *tree));
  return 0;
}
