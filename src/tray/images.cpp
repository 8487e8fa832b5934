/*
 * Turns a bot's colour text into the dot shown beside its name. The text is parsed to three bytes,
 * with DOT_DEFAULT_GREY standing in when that fails, and each pixel then takes its colour and
 * alpha from its distance to the image's centre.
 */
#include "tray/images.h"

#include <cmath>

namespace vantel {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// A two-digit hexadecimal number as a number reader takes it: a '+' in front is a
// sign, so "+f" reads as 15.
std::optional<std::uint8_t> hex_pair(char a, char b) {
  const int lo = hex_digit(b);
  if (lo < 0) return std::nullopt;
  if (a == '+') return static_cast<std::uint8_t>(lo);
  const int hi = hex_digit(a);
  if (hi < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}
}  // namespace

std::optional<Rgb> parse_bot_color(std::string_view text) {
  if (!text.starts_with('#')) return std::nullopt;
  text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  auto r = hex_pair(text[0], text[1]);
  auto g = hex_pair(text[2], text[3]);
  auto b = hex_pair(text[4], text[5]);
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

RgbaImage bot_dot_icon(const std::string& color) {
  const Rgb fill = parse_bot_color(color).value_or(DOT_DEFAULT_GREY);
  RgbaImage image{32, 32, {}};
  image.pixels.reserve(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Adding 0.5 measures from the pixel's centre and 16 is the image's middle, so columns 15
      // and 16 give -0.5 and 0.5 and the dot is symmetric.
      const float dx = static_cast<float>(x) + 0.5f - 16.0f;
      const float dy = static_cast<float>(y) + 0.5f - 16.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      const Rgb c = d > 9.5f ? DOT_RING : fill;
      // Alpha falls from 1 at distance 10.5 to 0 at 11.5, which smooths the outer edge; a distance
      // of 11 gives 0.5, stored as 128.
      float a = 11.5f - d;
      a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
      const float alpha = std::round(a * 255.0f);
      image.pixels.push_back(c.r);
      image.pixels.push_back(c.g);
      image.pixels.push_back(c.b);
      image.pixels.push_back(static_cast<std::uint8_t>(alpha > 255.0f ? 255.0f : alpha));
    }
  }
  return image;
}

}  // namespace vantel
