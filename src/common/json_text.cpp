#include "common/json_text.h"

#include <array>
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

}  // namespace

std::string json_string(std::string_view text) {
  // One pass to size the result exactly, one to fill it: a text of megabytes is never
  // reallocated and never grown byte by byte.
  std::size_t size = text.size() + 2;
  for (const char ch : text) size += ESCAPES.grow[static_cast<unsigned char>(ch)];
  std::string out;
  out.resize(size);
  char* at = out.data();
  *at++ = '"';
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned n = ESCAPES.size[static_cast<unsigned char>(*p)];
    if (n == 0) continue;
    std::memcpy(at, run, static_cast<std::size_t>(p - run));
    at += p - run;
    std::memcpy(at, ESCAPES.text[static_cast<unsigned char>(*p)].data(), n);
    at += n;
    run = p + 1;
  }
  std::memcpy(at, run, static_cast<std::size_t>(end - run));
  at += end - run;
  *at = '"';
  return out;
}

}  // namespace vantel
