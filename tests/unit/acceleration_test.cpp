/*
 * Checks how hardware acceleration is chosen from a forced setting, two Mesa variables and whether
 * a render node exists, and how those variables are read. The choice is a function of plain
 * inputs, so a table can cover machines with and without a GPU whatever the test runs on. Reading
 * goes through an EnvReader, which lets the second test supply its own variables and leave the
 * real environment alone.
 */
#include <gtest/gtest.h>

#include <map>

#include "main/acceleration.h"

using namespace vantel;

namespace {

// Keeps a variable that is unset (null) apart from one that is set but empty, as the table tries
// both.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace

TEST(Acceleration, ForcedSettingWinsAndTheMachineDecidesOtherwise) {
  struct Case {
    const char* forced;
    const char* always_software;
    const char* gallium;
    bool render_node;
    Acceleration want;
    bool warns;
  };
  // The forced value is matched without regard to case but not trimmed: "Yes" turns it on, while "
  // on" is not understood. Empty counts as unset and brings no warning. With "gpu" and a render
  // node the result is Default plus a warning; with "nope" and no node it is Never plus a warning.
  const Case cases[] = {
      // Decided from the machine.
      {nullptr, nullptr, nullptr, true, Acceleration::Default, false},
      {nullptr, nullptr, nullptr, false, Acceleration::Never, false},
      {"", nullptr, nullptr, false, Acceleration::Never, false},
      {"AUTO", nullptr, nullptr, true, Acceleration::Default, false},
      // Mesa told to draw on the CPU counts as no GPU, whatever /dev/dri has.
      {nullptr, "1", nullptr, true, Acceleration::Never, false},
      {nullptr, "true", nullptr, true, Acceleration::Never, false},
      {nullptr, "0", nullptr, true, Acceleration::Default, false},
      {nullptr, "", nullptr, true, Acceleration::Default, false},
      {nullptr, "false", nullptr, true, Acceleration::Default, false},
      {nullptr, nullptr, "llvmpipe", true, Acceleration::Never, false},
      {nullptr, nullptr, "softpipe", true, Acceleration::Never, false},
      {nullptr, nullptr, "iris", true, Acceleration::Default, false},
      // Forced either way, over what the machine has.
      {"on", nullptr, nullptr, false, Acceleration::Default, false},
      {"1", "1", nullptr, false, Acceleration::Default, false},
      {"Yes", nullptr, "llvmpipe", false, Acceleration::Default, false},
      {"off", nullptr, nullptr, true, Acceleration::Never, false},
      {"0", nullptr, nullptr, true, Acceleration::Never, false},
      {"FALSE", nullptr, nullptr, true, Acceleration::Never, false},
      // Not understood: a warning, and the machine decides.
      {"gpu", nullptr, nullptr, true, Acceleration::Default, true},
      {"nope", nullptr, nullptr, false, Acceleration::Never, true},
      {" on", nullptr, nullptr, false, Acceleration::Never, true},
  };
  for (const auto& c : cases) {
    const AccelerationInputs in{opt(c.forced), opt(c.always_software), opt(c.gallium), c.render_node};
    const AccelerationChoice got = choose_acceleration(in);
    const std::string shown = std::string("forced=") + (c.forced ? c.forced : "(unset)") +
                              " software=" + (c.always_software ? c.always_software : "(unset)") +
                              " gallium=" + (c.gallium ? c.gallium : "(unset)") +
                              " node=" + (c.render_node ? "yes" : "no");
    EXPECT_EQ(got.acceleration, c.want) << shown;
    EXPECT_EQ(!got.warning.empty(), c.warns) << shown;
    if (c.warns) {
      // The warning must repeat the value as given, so the user can find it. Rows that warn always
      // have a forced value, so the pointer is not null here.
      EXPECT_NE(got.warning.find(c.forced), std::string::npos) << got.warning;
    }
    // Every choice has to explain itself, including the plain defaults.
    EXPECT_FALSE(got.reason.empty()) << shown;
  }
}

TEST(Acceleration, ReadsItsThreeVariablesAndSkipsValuesThatAreNotUtf8) {
  // Static so that the lambda below can use it without a capture; it is filled by assignment, so a
  // repeated run starts from the same contents.
  static std::map<std::string, EnvValue> env;
  env = {{"VANTEL_HARDWARE_ACCELERATION", {"off", true}},
         {"LIBGL_ALWAYS_SOFTWARE", {"\xff", false}},
         {"GALLIUM_DRIVER", {"llvmpipe", true}}};
  const EnvReader reader = [](const char* name) -> std::optional<EnvValue> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const AccelerationInputs in = read_acceleration_env(reader);
  EXPECT_EQ(in.forced, "off");
  EXPECT_EQ(in.always_software, std::nullopt);
  EXPECT_EQ(in.gallium_driver, "llvmpipe");
  EXPECT_FALSE(in.render_node);  // the platform layer's to find
}
