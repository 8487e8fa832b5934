/*
 * Checks, parses and escapes text, with utf8_sequence_length as the one judge of well-formed
 * UTF-8. The validity check, the escaping and the search for controls walk the text by the length
 * it returns and take 0 as a bad byte. Escaping and searching then share code_point and
 * is_control, so both agree on what a control character is. Number parsing and case folding look
 * at single ASCII bytes and need no decoding.
 */
#include "text.h"

#include <cstdlib>

namespace vantel {

// The lead byte gives the length and the top bits; each continuation byte adds six more. For E2 82
// AC, cp goes from 2 to 0x82 to 0x20AC, and the result is 3.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned int cp;
  // C0 and C1 are left out: they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead byte alone lets some bad forms through: E0 80 80 decodes to 0, ED A0 80 to 0xD800 and
  // F4 90 80 80 to 0x110000.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = utf8_sequence_length(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = ~std::uint64_t{0};
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 still fits and a 6 does not.
    if (value > (max - digit) / 10) return std::nullopt;  // does not fit 64 bits
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The code point of a well-formed sequence of `len` bytes at the start of `s`.
unsigned int code_point(std::string_view s, std::size_t len) {
  const auto first = static_cast<unsigned char>(s[0]);
  if (len == 1) return first;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  unsigned int cp = first & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

bool is_control(unsigned int cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_escaped(std::string& out, std::string_view s, bool quote) {
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  if (quote) out += '"';
  while (!s.empty()) {
    const std::size_t len = utf8_sequence_length(s);
    if (len == 0) {
      const auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += upper[c >> 4];
      out += upper[c & 0xF];
      // Only one byte is dropped, so a good character right after a bad byte survives: C3 followed
      // by 'A' gives \xC3A.
      s.remove_prefix(1);
      continue;
    }
    const unsigned int cp = code_point(s, len);
    if (quote && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!is_control(cp)) {
      out.append(s.substr(0, len));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else {
      out += "\\u{";
      if (cp >> 4) out += hex[cp >> 4];
      out += hex[cp & 0xF];
      out += '}';
    }
    s.remove_prefix(len);
  }
  if (quote) out += '"';
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  append_escaped(out, text, true);
  return out;
}

bool has_controls(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = utf8_sequence_length(text);
    if (len == 0 || is_control(code_point(text, len))) return true;
    text.remove_prefix(len);
  }
  return false;
}

namespace {

char lower_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_letter(c);
  return out;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] within bounds below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_letter(a[i]) != lower_letter(b[i])) return false;
  return true;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<EnvValue> read_process_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty passes this test and comes back as present, with no bytes.
  if (v == nullptr) return std::nullopt;
  EnvValue out{v, true};
  out.utf8 = is_valid_utf8(out.bytes);
  return out;
}

}  // namespace vantel
