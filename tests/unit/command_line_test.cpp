#include <gtest/gtest.h>

#include "build_settings.h"
#include "main/command_line.h"

using namespace vantel;

TEST(CommandLine, OnlyTheKnownOptionsWithTheirValuesAreUnderstood) {
  struct Case {
    std::vector<std::string_view> args;
    CommandAction action;
    std::string refused;
    std::string address = {};
    int module_fd = -1;
  };
  const Case cases[] = {
      {{}, CommandAction::Run, ""},
      {{"--version"}, CommandAction::Version, ""},
      {{"--help"}, CommandAction::Help, ""},
      {{"-h"}, CommandAction::Help, ""},
      {{"--bogus"}, CommandAction::Misuse, "--bogus"},
      {{"-v"}, CommandAction::Misuse, "-v"},
      {{"--version=1"}, CommandAction::Misuse, "--version=1"},
      {{"--Version"}, CommandAction::Misuse, "--Version"},
      {{"https://app.example"}, CommandAction::Misuse, "https://app.example"},  // no address arguments
      {{""}, CommandAction::Misuse, ""},
      {{"--version", "--bogus"}, CommandAction::Misuse, "--bogus"},
      {{"--help", "--version"}, CommandAction::Misuse, "--version"},
      {{"--bogus", "--help"}, CommandAction::Misuse, "--bogus"},
      {{"--fetch-manifest", "https://u.example/m.json"}, CommandAction::FetchManifest, "", "https://u.example/m.json"},
      {{"--fetch-manifest"}, CommandAction::Misuse, "--fetch-manifest"},
      {{"--fetch-manifest", "a", "b"}, CommandAction::Misuse, "b"},
      {{"--version", "--fetch-manifest", "a"}, CommandAction::Misuse, "--fetch-manifest"},
      {{"--fetch-manifest", "a", "--net-module-fd", "3"}, CommandAction::FetchManifest, "", "a", 3},
      {{"--fetch-manifest", "a", "--net-module-fd", "2147483647"}, CommandAction::FetchManifest, "", "a", 2147483647},
      {{"--fetch-manifest", "a", "--net-module-fd", "2147483648"}, CommandAction::Misuse, "2147483648"},
      {{"--fetch-manifest", "a", "--net-module-fd", "-1"}, CommandAction::Misuse, "-1"},
      {{"--fetch-manifest", "a", "--net-module-fd", "3x"}, CommandAction::Misuse, "3x"},
      {{"--fetch-manifest", "a", "--net-module-fd", ""}, CommandAction::Misuse, ""},
      {{"--fetch-manifest", "a", "--net-module-fd"}, CommandAction::Misuse, "--net-module-fd"},
      {{"--fetch-manifest", "a", "--net-module-fd", "3", "b"}, CommandAction::Misuse, "b"},
      {{"--fetch-manifest", "a", "--bogus", "3"}, CommandAction::Misuse, "--bogus"},
      {{"--net-module-fd", "3", "--fetch-manifest", "a"}, CommandAction::Misuse, "--net-module-fd"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    const Command got = parse_command_line(c.args);
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.refused, c.refused) << shown;
    EXPECT_EQ(got.address, c.address) << shown;
    EXPECT_EQ(got.module_fd, c.module_fd) << shown;
  }
}

TEST(CommandLine, TextsNameTheVersionTheVariablesAndTheRefusedArgument) {
  EXPECT_EQ(version_text(), std::string("vantel ") + build::APP_VERSION + "\n");
  const std::string help = help_text();
  // Help and misuse share the usage text: help opens with it and the misuse message ends with it.
  EXPECT_TRUE(help.starts_with(usage_text()));
  for (const char* name : {"VANTEL_SERVER_URL", "VANTEL_HIDDEN", "VANTEL_UPDATE_URL", "VANTEL_HARDWARE_ACCELERATION", "DISPLAY"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  // The help must show the server address built into the program, taken from the same constant.
  EXPECT_NE(help.find(build::DEFAULT_SERVER_URL), std::string::npos);
  const std::string misuse = misuse_text("--bogus");
  EXPECT_TRUE(misuse.starts_with("vantel: unknown argument '--bogus'\n"));
  EXPECT_TRUE(misuse.ends_with(usage_text()));
}
