#pragma once
// Small text helpers shared by the subsystems.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none
// (s empty, a stray byte, an overlong form, a surrogate, above U+10FFFF, or cut short).
std::size_t utf8_sequence_length(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// An unsigned decimal number: an optional single leading '+', then one or more ASCII
// digits whose value fits 64 bits; anything else gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The text with ASCII letters made small; other bytes (UTF-8 included) stay as they are,
// whatever the locale.
std::string ascii_lower(std::string_view text);

// Whether the texts are the same but for the case of ASCII letters.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b);

// The text fit for one line of a log: control characters (C0, DEL and C1) written as
// escapes ("\\n", "\\r", "\\t", "\\0", otherwise "\\u{1b}"), each byte that is not part
// of well-formed UTF-8 as "\\xFF"; everything else, backslashes and quotes included, as it
// is. What comes from outside (a manifest, a page, a path) cannot start a line of its own.
std::string escape_controls(std::string_view text);

// The text in double quotes, with control characters and bytes that are not UTF-8
// escaped as escape_controls does and a backslash before each quote and backslash.
std::string quoted(std::string_view text);

// Whether the text holds a control character (C0, DEL or C1) or a byte that is not
// well-formed UTF-8: what escape_controls would change.
bool has_controls(std::string_view text);

// Removes every trailing '/' (all of them, not only one).
std::string strip_trailing_slashes(std::string s);

// An environment variable as the shell sees it: absent, or present with its raw bytes.
// `utf8` tells whether the bytes are valid UTF-8.
struct EnvValue {
  std::string bytes;
  bool utf8 = true;
};
using EnvReader = std::optional<EnvValue> (*)(const char* name);
std::optional<EnvValue> read_process_env(const char* name);

}  // namespace vantel
