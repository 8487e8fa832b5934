#pragma once
// The tray's pictures as raw RGBA pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tray/tray_menu.h"

namespace vantel {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb DOT_DEFAULT_GREY{150, 150, 150};
inline constexpr Rgb DOT_RING{28, 27, 25};

// "#rrggbb" (either letter case) → the colour; anything else → nothing.
std::optional<Rgb> parse_bot_color(std::string_view text);

}  // namespace vantel
