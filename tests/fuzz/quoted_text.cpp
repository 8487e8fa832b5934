// The quoting of outside text (file names, folders) in the lines the shell writes to
// standard error. For every input the quoted text is UTF-8 with no control character
// (C0, DEL, C1), no '"' without a backslash before it, and reads back to the input: the
// quoting loses nothing and no input can end the line or the quotes.
#include <cstdlib>
#include <optional>
#include <string>

#include "common/text.h"
#include "download/download_failure.h"
#include "fuzz_check.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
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
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        const auto byte = hex_byte(q, i + 1, 2);
        if (!byte) return std::nullopt;
        out += *byte;
        i += 2;
        break;
      }
      case 'u': {  // \u00NN: the C1 control U+00NN, two bytes in UTF-8
        if (i + 4 >= q.size() || q.compare(i + 1, 2, "00") != 0) return std::nullopt;
        const auto code = hex_byte(q, i + 3, 2);
        if (!code) return std::nullopt;
        out += '\xc2';
        out += *code;
        i += 4;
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
  const std::string q = vantel::download::quoted_text(text);
  FUZZ_CHECK(vantel::is_valid_utf8(q));
  for (std::size_t i = 0; i < q.size(); ++i) {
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
