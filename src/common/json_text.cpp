#include "common/json_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace vantel {

namespace {

// For each byte, the escape it takes (empty for one written as it is). Built once, so
// the scan below is one table look-up per byte and plain text goes out in whole runs.
struct EscapeTable {
  std::array<std::array<char, 7>, 256> text{};
  std::array<unsigned char, 256> size{};
  std::array<unsigned char, 256> grow{};  // size - 1 for escaped bytes, else 0

  constexpr EscapeTable() {
    constexpr char hex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 0x20; ++c) {
      text[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0};
      size[c] = 6;
    }
    const auto short_form = [&](unsigned c, char letter) {
      text[c] = {'\\', letter, 0, 0, 0, 0, 0};
      size[c] = 2;
    };
    short_form('"', '"');
    short_form('\\', '\\');
    short_form(0x08, 'b');
    short_form(0x09, 't');
    short_form(0x0A, 'n');
    short_form(0x0C, 'f');
    short_form(0x0D, 'r');
    for (unsigned c = 0; c < 256; ++c) grow[c] = size[c] ? static_cast<unsigned char>(size[c] - 1) : 0;
  }
};

constexpr EscapeTable ESCAPES;

// The offset of the first byte at or after `from` that takes an escape (text.size() if
// none). Eight bytes at a time: a replied text of megabytes is mostly plain, and a look-up
// per byte took most of the time a big reply's script took to build.
std::size_t next_escape(std::string_view text, std::size_t from) {
  constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH = 0x8080808080808080u;
  const char* data = text.data();
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      const std::uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
      // A byte's high bit is set where it is below 0x20, a quote or a backslash; bytes
      // above the lowest such one may be flagged wrongly, the lowest never is.
      const std::uint64_t found =
          (((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash)) & HIGH;
      if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found) / 8);
    }
  }
  for (; i < text.size(); ++i)
    if (ESCAPES.size[static_cast<unsigned char>(data[i])] != 0) return i;
  return text.size();
}

std::size_t json_string_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1))
    size += ESCAPES.grow[static_cast<unsigned char>(text[i])];
  return size;
}

char* write_json_string(char* at, std::string_view text) {
  *at++ = '"';
  std::size_t run = 0;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    std::memcpy(at, text.data() + run, i - run);
    at += i - run;
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    std::memcpy(at, ESCAPES.text[ch].data(), ESCAPES.size[ch]);
    at += ESCAPES.size[ch];
    run = i + 1;
  }
  std::memcpy(at, text.data() + run, text.size() - run);
  at += text.size() - run;
  *at++ = '"';
  return at;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Sized exactly first: a text of megabytes is never reallocated or grown byte by byte.
  const std::size_t start = out.size();
  out.resize(start + json_string_size(text));
  write_json_string(out.data() + start, text);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace vantel
