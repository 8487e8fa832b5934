/*
 * Builds the text the shell hands to the page: the bridge script from its template, small JSON
 * objects, and calls of window.ipc. Parameters named as JSON go in verbatim, while plain texts are
 * quoted and escaped first. Two checks at the end tell whether a text can travel as a string
 * argument instead.
 */
#include "main/page_text.h"

#include <cstdint>
#include <cstring>

#include "common/json_text.h"
#include "common/text.h"

namespace vantel {

namespace {
// Continuing after the inserted text keeps a replacement that contains `what` from being replaced
// forever. `what` must not be empty, as it would match at every position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
}

std::string string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json_string(items[i]);
  }
  out += ']';
  return out;
}
}  // namespace

// Values go in unescaped, and each pass also searches what earlier ones inserted, so `platform`
// must not contain "__VERSION__" or "__FRAME__".
std::string bridge_script(std::string_view platform, std::string_view version, std::string_view frame) {
  std::string s(bridge_template());
  replace_all(s, "__PLATFORM__", platform);
  replace_all(s, "__VERSION__", version);
  replace_all(s, "__FRAME__", frame);
  return s;
}

std::string frame_json(unsigned bar, const std::vector<std::string>& left, const std::vector<std::string>& right) {
  return "{\"bar\":" + std::to_string(bar) + ",\"left\":" + string_list(left) + ",\"right\":" + string_list(right) +
         "}";
}

std::string window_state_json(bool focused, bool fullscreen, bool maximized) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"focused\":") + b(focused) + ",\"fullscreen\":" + b(fullscreen) + ",\"maximized\":" +
         b(maximized) + "}";
}

// `value_json` must be one complete JSON value; it is not checked. Id 7 with "true" gives
// window.ipc.reply([7,true]).
std::string reply_script(std::uint64_t id, std::string_view value_json) {
  std::string s = "window.ipc.reply([";
  s += std::to_string(id);
  s += ',';
  s += value_json;
  s += "])";
  return s;
}

std::string reply_text_script(std::uint64_t id, std::string_view text) {
  std::string s = "window.ipc.reply([";
  s += std::to_string(id);
  s += ',';
  append_json_string(s, text);
  s += "])";
  return s;
}

// The name is put between quotes without escaping, so it must hold no quote or backslash.
std::string event_script(std::string_view name, std::string_view detail_json) {
  std::string s = "window.ipc.event([\"";
  s += name;
  s += "\",";
  s += detail_json;
  s += "])";
  return s;
}

bool fits_variant_string(std::string_view text) {
  // Relay results are ASCII (base64 in JSON): eight bytes at a time settle those, and
  // only other texts take the full UTF-8 check.
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u, LOW_BITS = 0x0101010101010101u;
  std::size_t i = 0;
  std::uint64_t high = 0, zero = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the word without requiring aligned data.
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
    zero |= (word - LOW_BITS) & ~word;  // sets a byte's high bit when some byte of the word is 0
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    high |= c;
    if (c == 0) zero |= 0x80u;
  }
  // Only the high bits count. A zero byte minus 1 borrows and sets its high bit, while "a" (0x61)
  // leaves it clear. Zeros are refused before the UTF-8 check, because a zero byte is valid UTF-8.
  if ((zero & HIGH_BITS) != 0) return false;
  return (high & HIGH_BITS) == 0 || is_valid_utf8(text);
}

// The size is compared first, so short texts are never scanned.
bool goes_as_argument(std::string_view text) { return text.size() >= ARGUMENT_FROM && fits_variant_string(text); }

std::string download_script(std::string_view url) {
  return "(() => { const a = document.createElement('a'); a.href = " + json_string(url) +
         "; a.download = ''; a.style.display = 'none'; document.body.append(a); a.click(); a.remove(); })()";
}

}  // namespace vantel
