// The tray icon's form, and the panel variant's contrast on light and dark panels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tray/menu_bar_icon.h"

namespace vantel {
namespace {

constexpr int N = static_cast<int>(MENU_BAR_ICON_SIZE);

int alpha(const RgbaImage& img, int x, int y) {
  return img.pixels[(static_cast<std::size_t>(y) * img.width + static_cast<std::size_t>(x)) * 4 + 3];
}

TEST(MenuBarIcon, IsBlackWithAnAntiAliasedShapeInsideItsSpan) {
  const RgbaImage icon = menu_bar_icon();
  ASSERT_EQ(icon.width, 36u);
  ASSERT_EQ(icon.height, 36u);
  ASSERT_EQ(icon.pixels.size(), 5184u);
  int opaque = 0, partly = 0;
  int min_x = N, max_x = -1, min_y = N, max_y = -1;
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)) * 4;
      ASSERT_EQ(icon.pixels[at] | icon.pixels[at + 1] | icon.pixels[at + 2], 0) << x << "," << y;
      const int a = icon.pixels[at + 3];
      if (a == 255) ++opaque;
      if (a > 0 && a < 255) ++partly;
      if (a > 0) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
    }
  }
  EXPECT_EQ(min_x, 1);
  EXPECT_EQ(max_x, 34);
  EXPECT_EQ(min_y, 2);
  EXPECT_EQ(max_y, 33);
  // A solid shape of about half the square, with a soft edge all round it.
  EXPECT_GT(opaque, 350);
  EXPECT_LT(opaque, 560);
  EXPECT_GT(partly, 100);
}

// Clear regions that the border cannot reach through clear pixels: the holes.
std::vector<std::vector<std::pair<int, int>>> holes(const RgbaImage& img) {
  std::vector<int> seen(static_cast<std::size_t>(N * N), 0);
  std::vector<std::vector<std::pair<int, int>>> found;
  for (int sy = 0; sy < N; ++sy) {
    for (int sx = 0; sx < N; ++sx) {
      if (seen[static_cast<std::size_t>(sy * N + sx)] || alpha(img, sx, sy) > 127) continue;
      std::vector<std::pair<int, int>> region, todo{{sx, sy}};
      seen[static_cast<std::size_t>(sy * N + sx)] = 1;
      bool touches_border = false;
      while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        region.emplace_back(x, y);
        if (x == 0 || y == 0 || x == N - 1 || y == N - 1) touches_border = true;
        const int next[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
        for (auto& n : next) {
          if (n[0] < 0 || n[1] < 0 || n[0] >= N || n[1] >= N) continue;
          auto& s = seen[static_cast<std::size_t>(n[1] * N + n[0])];
          if (s || alpha(img, n[0], n[1]) > 127) continue;
          s = 1;
          todo.push_back({n[0], n[1]});
        }
      }
      if (!touches_border) found.push_back(region);
    }
  }
  return found;
}

TEST(MenuBarIcon, HasTwoSmallOvalEyesSideBySideAboveTheMiddle) {
  const auto eyes = holes(menu_bar_icon());
  ASSERT_EQ(eyes.size(), 2u);
  double cx[2], cy[2];
  for (int i = 0; i < 2; ++i) {
    const auto& eye = eyes[static_cast<std::size_t>(i)];
    EXPECT_GE(eye.size(), 3u);
    EXPECT_LE(eye.size(), 30u);  // small against the shape
    int x0 = N, x1 = -1, y0 = N, y1 = -1;
    double sx = 0, sy = 0;
    for (auto [x, y] : eye) {
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      sx += x, sy += y;
    }
    EXPECT_GT(y1 - y0, x1 - x0) << "an upright oval";
    cx[i] = sx / static_cast<double>(eye.size());
    cy[i] = sy / static_cast<double>(eye.size());
  }
  const double mid_x = 17.5, mid_y = 17.5;
  EXPECT_LT(std::abs(cy[0] - cy[1]), 1.0) << "side by side";
  EXPECT_LT(std::min(cx[0], cx[1]), mid_x);
  EXPECT_GT(std::max(cx[0], cx[1]), mid_x);
  EXPECT_LT(cy[0], mid_y) << "above the middle";
  EXPECT_GT(cy[0], mid_y - 6) << "just above it";
}

TEST(MenuBarIcon, IsAStarWithSixPoints) {
  const RgbaImage icon = menu_bar_icon();
  // The outline's distance from the shape's centre, all round: six peaks, one per point.
  double sx = 0, sy = 0, sw = 0;
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      const double a = alpha(icon, x, y);
      sx += a * (x + 0.5), sy += a * (y + 0.5), sw += a;
    }
  const double cx = sx / sw, cy = sy / sw;
  constexpr int STEPS = 360;
  std::vector<double> reach(STEPS);
  for (int i = 0; i < STEPS; ++i) {
    const double t = 2 * std::numbers::pi * i / STEPS;
    double r = 0;
    for (double d = 0; d < 25; d += 0.1) {
      const int x = static_cast<int>(std::floor(cx + d * std::cos(t)));
      const int y = static_cast<int>(std::floor(cy + d * std::sin(t)));
      if (x < 0 || y < 0 || x >= N || y >= N) break;
      if (alpha(icon, x, y) >= 128) r = d;
    }
    reach[static_cast<std::size_t>(i)] = r;
  }
  const double longest = *std::max_element(reach.begin(), reach.end());
  const double shortest = *std::min_element(reach.begin(), reach.end());
  EXPECT_GT(longest - shortest, 3.0) << "points stand out of the body";
  // Count the rises above the half-way level: each point crosses it once on the way up.
  const double level = (longest + shortest) / 2;
  int points = 0;
  for (int i = 0; i < STEPS; ++i)
    if (reach[static_cast<std::size_t>(i)] >= level && reach[static_cast<std::size_t>((i + STEPS - 1) % STEPS)] < level)
      ++points;
  EXPECT_EQ(points, 6);
}

// How far the icon stands out after drawing it over a panel of the given grey: the
// mean difference in grey level over the shape's solid inside, and over the band one
// pixel wide just outside its outline. Either one makes the silhouette readable.
struct Contrast {
  double inside = 0;
  double outline = 0;
  bool visible() const { return std::max(inside, outline) > 100; }
};

Contrast on_panel(const RgbaImage& img, const RgbaImage& shape, double panel) {
  double sums[2] = {0, 0};
  int counts[2] = {0, 0};
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      const int a = alpha(shape, x, y);
      bool near = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && y + dy >= 0 && x + dx < N && y + dy < N && alpha(shape, x + dx, y + dy) == 255)
            near = true;
      const int band = a == 255 ? 0 : (a == 0 && near ? 1 : -1);
      if (band < 0) continue;
      const std::size_t at = (static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)) * 4;
      const double o = img.pixels[at + 3] / 255.0;
      const double seen = img.pixels[at] * o + panel * (1 - o);
      sums[band] += std::abs(seen - panel);
      ++counts[band];
    }
  return {sums[0] / counts[0], counts[1] ? sums[1] / counts[1] : 0};
}

struct PanelCase {
  const char* name;
  double panel;
  bool template_visible;  // whether the plain black icon shows on it
};

class PanelIcon : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PanelIcon, ShowsOnLightAndDarkPanels) {
  const PanelCase c = GetParam();
  const RgbaImage shape = menu_bar_icon();
  const RgbaImage shown = panel_icon(shape);
  ASSERT_EQ(shown.width, 36u);
  ASSERT_EQ(shown.pixels.size(), 5184u);
  // The untinted template: fine on light panels, gone on dark ones (why the variant exists).
  EXPECT_EQ(on_panel(shape, shape, c.panel).visible(), c.template_visible) << c.name;
  // The variant stands out on either: by its light inside or by its dark rim.
  EXPECT_TRUE(on_panel(shown, shape, c.panel).visible()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Panels, PanelIcon,
                         ::testing::Values(PanelCase{"white", 255, true}, PanelCase{"light grey", 210, true},
                                           PanelCase{"dark grey", 48, false}, PanelCase{"black", 0, false}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(PanelIconForm, KeepsTheShapeItsRimAndItsHoles) {
  const RgbaImage shape = menu_bar_icon();
  const RgbaImage shown = panel_icon(shape);
  int rim = 0;
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)) * 4;
      const int a = alpha(shape, x, y);
      if (a == 255) {
        EXPECT_GE(shown.pixels[at], 230) << "light inside at " << x << "," << y;
        EXPECT_EQ(shown.pixels[at + 3], 255);
      }
      bool near = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && y + dy >= 0 && x + dx < N && y + dy < N && alpha(shape, x + dx, y + dy) > 0) near = true;
      if (!near) {
        EXPECT_EQ(shown.pixels[at + 3], 0) << "clear away from the shape at " << x << "," << y;
      }
      if (a == 0 && near && shown.pixels[at + 3] > 0) {
        EXPECT_LE(shown.pixels[at], 60) << "dark rim at " << x << "," << y;
        ++rim;
      }
    }
  EXPECT_GT(rim, 60);
  // Each eye is still a hole with a dark edge: no light pixel where the shape is clear.
  for (const auto& eye : holes(shape))
    for (auto [x, y] : eye) {
      const std::size_t at = (static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x)) * 4;
      if (alpha(shape, x, y) == 0) {
        EXPECT_LE(shown.pixels[at], 60) << x << "," << y;
      }
    }
}

TEST(PanelIconForm, AnImageOfTheWrongLengthGivesAClearOne) {
  RgbaImage broken{36, 36, std::vector<std::uint8_t>(100, 255)};
  const RgbaImage shown = panel_icon(broken);
  ASSERT_EQ(shown.pixels.size(), 5184u);
  EXPECT_TRUE(std::all_of(shown.pixels.begin(), shown.pixels.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace vantel
