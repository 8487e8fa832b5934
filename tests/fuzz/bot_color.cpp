// Bot colours: the page's state names each bot's colour, and the tray menu
// draws the bot's dot in it. parse_bot_color takes "#" and three pairs read as
// the C library reads a hexadecimal number (a "+" sign allowed, no blanks,
// no "-"); the colour written back as "#rrggbb" reads the same; and the dot in
// the menu built from a state holding the text is drawn in that colour, or in
// the grey when the text is no colour.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "main/ipc.h"
#include "tray/images.h"
#include "tray/tray_menu.h"

using namespace vantel;

namespace {

std::optional<std::uint8_t> pair_by_strtol(char a, char b) {
  const char text[3] = {a, b, '\0'};
  if (std::isspace(static_cast<unsigned char>(a)) || a == '-') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 16);
  if (end != text + 2) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<Rgb> expected_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  const auto r = pair_by_strtol(text[1], text[2]);
  const auto g = pair_by_strtol(text[3], text[4]);
  const auto b = pair_by_strtol(text[5], text[6]);
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

// The pixel at (x, y) of a 32 by 32 RGBA image.
Rgb pixel(const RgbaImage& image, unsigned x, unsigned y) {
  const std::size_t at = (static_cast<std::size_t>(y) * 32 + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz_text(data, size));
  const std::optional<Rgb> colour = parse_bot_color(text);
  FUZZ_CHECK(colour == expected_colour(text));

  if (colour) {
    char written[8];
    std::snprintf(written, sizeof written, "#%02x%02X%02x", colour->r, colour->g, colour->b);
    FUZZ_CHECK(parse_bot_color(written) == colour);
  }

  MenuBarState state;
  state.bots.push_back(TrayBot{"b1", "Bot", text, true, false});
  const TrayMenu menu = build_bot_menu(state.bots, state.notifications);
  const auto item = std::find_if(menu.begin(), menu.end(), [](const TrayMenuItem& i) { return i.id == "bot:b1"; });
  FUZZ_CHECK(item != menu.end() && item->kind == TrayMenuItem::Kind::Image);
  const RgbaImage& dot = item->image;
  FUZZ_CHECK(dot.width == 32 && dot.height == 32 && dot.pixels.size() == 32u * 32u * 4u);
  FUZZ_CHECK(pixel(dot, 16, 16) == colour.value_or(DOT_DEFAULT_GREY));
  FUZZ_CHECK(dot.pixels[(16 * 32 + 16) * 4 + 3] == 255);  // the middle is opaque
  FUZZ_CHECK(dot.pixels[3] == 0);                          // the corner is clear
  return 0;
}
