/*
 * Supplies the icon's pixels from bytes built into the program, and redraws a shape in near-white
 * with a near-black rim. The redraw reads only the shape's alpha, so its own colours have no
 * effect.
 */
#include "tray/menu_bar_icon.h"

#include <algorithm>
#include <cmath>

namespace vantel {

const std::array<std::uint8_t, MENU_BAR_ICON_BYTES> MENU_BAR_ICON = {
#include "tray/menu_bar_icon.inc"
};

RgbaImage menu_bar_icon() {
  return RgbaImage{MENU_BAR_ICON_SIZE, MENU_BAR_ICON_SIZE, {MENU_BAR_ICON.begin(), MENU_BAR_ICON.end()}};
}

namespace {

constexpr float FILL = 240.0f;  // near-white: the shape itself
constexpr float RIM = 34.0f;    // near-black: the edge around it

}  // namespace

RgbaImage panel_icon(const RgbaImage& shape) {
  const unsigned w = shape.width, h = shape.height;
  RgbaImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  // alpha_at indexes the pixels by width and height alone, so a buffer of another length must stop
  // here; the result is then fully transparent.
  if (shape.pixels.size() != out.pixels.size()) return out;
  // Outside the image alpha counts as 0, which lets the rim loop look past the borders; the
  // coordinates are signed because x - 1 is -1 in the first column.
  auto alpha_at = [&](long x, long y) -> float {
    if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) return 0.0f;
    return static_cast<float>(shape.pixels[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4 + 3]) /
           255.0f;
  };
  for (long y = 0; y < static_cast<long>(h); ++y) {
    for (long x = 0; x < static_cast<long>(w); ++x) {
      const float a = alpha_at(x, y);
      // The rim: the shape grown by one pixel (the strongest neighbour, diagonals a little weaker).
      float rim = a;
      for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx)
          rim = std::max(rim, alpha_at(x + dx, y + dy) * (dx != 0 && dy != 0 ? 0.7f : 1.0f));
      // The shape over its rim, straight alpha.
      const float under = rim * (1.0f - a);
      // With a = 0.5 and rim = 1, under is 0.5, total is 1 and the grey is 240 * 0.5 + 34 * 0.5 =
      // 137, fully opaque.
      const float total = a + under;
      std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4];
      // Skipping avoids a division by zero and leaves the pixel at the zeros it was filled with.
      if (total <= 0.0f) continue;
      const float colour = (FILL * a + RIM * under) / total;
      const auto byte = static_cast<std::uint8_t>(std::lround(std::clamp(colour, 0.0f, 255.0f)));
      p[0] = p[1] = p[2] = byte;
      p[3] = static_cast<std::uint8_t>(std::lround(std::clamp(total, 0.0f, 1.0f) * 255.0f));
    }
  }
  return out;
}

}  // namespace vantel
