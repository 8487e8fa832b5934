#pragma once
// A JSON document read by nlohmann-json's SAX parser into a tree that keeps every
// object member in order, duplicates included, so that readers can reject a key
// given twice (nlohmann's own DOM silently keeps only one of them).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vantel::json {

struct Value {
  enum class Kind { Null, Bool, Int, Unsigned, Float, String, Array, Object };
  // Defined in json_tree.cpp: clang 14 with libstdc++ 12 cannot build an inline
  // default constructor here, where `members` holds pairs of this type (used by
  // the fuzz build, see docs/testing.md).
  Value();
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;       // Kind::Int (negative integers)
  std::uint64_t u = 0;      // Kind::Unsigned (non-negative integers that fit 64 bits)
  std::string s;            // Kind::String
  std::vector<Value> items;                          // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in document order

  bool is_string() const { return kind == Kind::String; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  // How often `key` is a member of this object.
  std::size_t count(std::string_view key) const;
  // The first member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

// Refuses what nlohmann-json would pass over without a word: a byte-order mark
// before the value (it skips one) and a NUL byte anywhere (its lexer takes one for
// the end of the input, so `{"a":1}\0anything` would read as `{"a":1}`). Neither
// can be part of a JSON text; every reader of outside JSON calls this first.
Status<> check_raw_text(std::string_view text);

// Whether a JSON text holds more than `limit` values, told without building anything, so
// that a reader refuses a text of millions of tiny values before it costs a tree (a value
// there takes about a hundred bytes however short its text). In a valid text every value
// but the outermost is an element or a member of a container, and a container of n > 0
// of them has n - 1 commas between them: the count is 1 + the commas + the containers
// that are not empty. Strings are passed over (memchr to each quote), their escapes
// too, so a long text costs little. For a text that is not JSON the count means nothing,
// and no reader takes such a text anyway.
bool more_values_than(std::string_view text, std::size_t limit);

// Parses exactly one JSON value, after check_raw_text; only JSON whitespace may surround it (a byte-order
// mark is not whitespace).
// Strings must be valid UTF-8. Nesting deeper than 256 levels is refused.
Result<Value> parse(std::string_view text);

// How many bytes past a text's end parse_padded may read (it never writes them).
inline constexpr std::size_t TEXT_PADDING = 64;
// The same reading, for a text that is followed in memory by TEXT_PADDING
// readable bytes: it is then read where it lies instead of being copied first.
Result<Value> parse_padded(std::string_view text);

}  // namespace vantel::json
