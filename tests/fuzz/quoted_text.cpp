// The quoting of outside text (file names, folders, a manifest's words) in the lines the
// shell writes to standard error. For every input the quoted text is UTF-8 with no control
// character (C0, DEL, C1), no '"' without a backslash before it but the two around it, and
// reads back to the input: the quoting loses nothing and no input can end the line or the
// quotes.
#include <cstdlib>
#include <optional>
#include <string>

#include "common/text.h"
#include "fuzz_check.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The `count` hex digits at `at` as a byte; nothing when they are not that.
std::optional<char> hex_byte(const std::string& s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = hex_value(s[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  if (value > 0xff) return std::nullopt;
  return static_cast<char>(value);
}

// The quoting undone; nothing for a text it could not have written.
std::optional<std::string> unquoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  const std::size_t end = q.size() - 1;
  for (std::size_t i = 1; i < end; ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == end) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x': {  // \xHH: a byte that is not part of UTF-8
        const auto byte = hex_byte(q, i + 1, 2);
        if (!byte) return std::nullopt;
        out += *byte;
        i += 2;
        break;
      }
      case 'u': {  // \u{H} or \u{HH}: a control character, C1 ones two bytes in UTF-8
        const std::size_t close = q.find('}', i);
        if (i + 1 >= end || q[i + 1] != '{' || close == std::string::npos || close >= end) return std::nullopt;
        const std::size_t digits = close - (i + 2);
        if (digits < 1 || digits > 2) return std::nullopt;
        const auto code = hex_byte(q, i + 2, digits);
        if (!code) return std::nullopt;
        const auto cp = static_cast<unsigned char>(*code);
        if (cp >= 0x80) out += '\xc2';
        out += *code;
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz_text(data, size));
  const std::string q = vantel::quoted(text);
  FUZZ_CHECK(vantel::is_valid_utf8(q));
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const auto byte = static_cast<unsigned char>(q[i]);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
    if (byte == 0xc2 && i + 1 < q.size()) FUZZ_CHECK(static_cast<unsigned char>(q[i + 1]) >= 0xa0);
    if (byte == '\\') ++i;  // the escaped character is not a quote that ends the text
    else FUZZ_CHECK(byte != '"');
  }
  const auto back = unquoted(q);
  FUZZ_CHECK(back && *back == text);
  return 0;
}
