#include "tray/click_token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace vantel;

TEST(ClickTokens, EachClickGetsTheTokenGivenForItOrItsTime) {
  struct Step {
    std::optional<std::string> provided;  // ProvideXdgActivationToken before the click
    std::uint32_t time;
    bool x11;
    std::string want;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"Wayland: the token, once", {{"tok-1", 0, false, "tok-1"}, {std::nullopt, 0, false, ""}}},
      {"a newer token replaces one never used", {{"old", 0, false, "old"}, {"a", 5, false, "a"}}},
      {"X11: the click's time", {{std::nullopt, 4242, true, "_TIME4242"}, {std::nullopt, 0, true, ""}}},
      {"a token wins over the time", {{"tok", 99, true, "tok"}, {std::nullopt, 99, true, "_TIME99"}}},
      {"a time means nothing on Wayland", {{std::nullopt, 77, false, ""}}},
      {"an empty token is none", {{"", 12, true, "_TIME12"}, {"", 12, false, ""}}},
  };
  for (const Case& c : cases) {
    ClickTokens tokens;
    for (const Step& s : c.steps) {
      if (s.provided) tokens.provided(*s.provided);
      EXPECT_EQ(tokens.for_click(s.time, s.x11), s.want) << c.what;
    }
  }
  // Provided twice before one click: the later one is the click's.
  ClickTokens tokens;
  tokens.provided("first");
  tokens.provided("second");
  EXPECT_EQ(tokens.for_click(0, false), "second");
  EXPECT_EQ(tokens.for_click(0, false), "");
}

TEST(ClickTokens, StartupIdOfTime) {
  EXPECT_EQ(startup_id_of_time(0), "");
  EXPECT_EQ(startup_id_of_time(1), "_TIME1");
  EXPECT_EQ(startup_id_of_time(4294967295u), "_TIME4294967295");
}
