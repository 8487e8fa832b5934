/*
 * Checks how settings are read from environment variables, how addresses are matched against the
 * configured server, and which bytes count as UTF-8. The settings tests fill the shared map g_env
 * and hand fake_env to read_config as its source of variables. The map outlives a single test, so
 * whatever uses it clears it before setting its own values. The address tests build a ShellConfig
 * by hand, except one that takes it from read_config and so joins the two halves.
 */
#include <gtest/gtest.h>

#include <map>

#include "build_settings.h"
#include "main/config.h"

using namespace vantel;

namespace {
std::map<std::string, EnvValue> g_env;
std::optional<EnvValue> fake_env(const char* name) {
  auto it = g_env.find(name);
  // A variable that is not set gives nullopt, while one set to nothing gives an EnvValue with
  // empty text. The two must stay apart, as the cases below expect different results for them.
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}
}  // namespace

TEST(ReadConfig, ServerUrlAndHiddenFromEnvironment) {
  struct Case {
    std::optional<EnvValue> url, hidden;
    std::string want_url;
    bool want_hidden;
  };
  const std::string def = build::DEFAULT_SERVER_URL;
  // Only slashes at the very end are dropped: the last case keeps its port and the /app path. For
  // VANTEL_HIDDEN being set is what counts, so even "0" hides.
  const Case cases[] = {
      {std::nullopt, std::nullopt, def, false},
      {EnvValue{"https://app.test///", true}, std::nullopt, "https://app.test", false},
      {EnvValue{"", true}, EnvValue{"", true}, "", true},                        // empty counts as set
      {EnvValue{"https://x\xff", false}, EnvValue{"\xff", false}, def, true},  // not UTF-8: default; hidden anyway
      {EnvValue{"http://127.0.0.1:8001/app/", true}, EnvValue{"0", true}, "http://127.0.0.1:8001/app", true},
  };
  for (const auto& c : cases) {
    g_env.clear();
    if (c.url) g_env["VANTEL_SERVER_URL"] = *c.url;
    if (c.hidden) g_env["VANTEL_HIDDEN"] = *c.hidden;
    const ShellConfig config = read_config(fake_env);
    EXPECT_EQ(config.server_url, c.want_url);
    EXPECT_EQ(config.start_hidden, c.want_hidden);
  }
}

TEST(ReadConfig, TheWebProcessMemoryBoundFromTheEnvironmentWithinItsRange) {
  struct Case {
    std::optional<const char*> value;
    unsigned want;
  };
  // Both ends of the range, 128 and 1048576, are accepted. A number outside it gives the default
  // and is not moved to the nearer end, and "512M" is refused whole, not read as 512.
  const Case cases[] = {
      {std::nullopt, WEB_MEMORY_LIMIT_MIB},
      {"512", 512},
      {"128", 128},
      {"127", WEB_MEMORY_LIMIT_MIB},  // below the least: the default
      {"0", WEB_MEMORY_LIMIT_MIB},
      {"1048576", 1048576},
      {"1048577", WEB_MEMORY_LIMIT_MIB},
      {"99999999999999999999", WEB_MEMORY_LIMIT_MIB},
      {"-512", WEB_MEMORY_LIMIT_MIB},
      {"512M", WEB_MEMORY_LIMIT_MIB},
      {"", WEB_MEMORY_LIMIT_MIB},
  };
  for (const auto& c : cases) {
    g_env.clear();
    if (c.value) g_env["VANTEL_WEB_MEMORY_LIMIT_MIB"] = EnvValue{*c.value, true};
    EXPECT_EQ(read_config(fake_env).web_memory_limit_mib, c.want) << c.value.value_or("(unset)");
  }
}

TEST(UrlTests, UnderServerAndFileLink) {
  const ShellConfig config{"https://app.test", false};
  struct Case {
    const char* url;
    bool under, file;
  };
  const Case cases[] = {
      {"https://app.test", true, false},
      {"https://app.test/", true, false},
      {"https://app.test/chat/1", true, false},
      {"https://app.test?x=1", true, false},
      {"https://app.test#top", true, false},
      {"https://app.testing/", false, false},
      {"https://app.test.evil.example/", false, false},
      {"https://app.tes", false, false},
      {"HTTPS://app.test/", false, false},  // byte for byte, no normalising
      {"https://app.test/api/files/42", true, true},
      {"https://app.test/api/files/", true, true},
      {"https://app.test/api/filesx", true, false},
      {"https://app.test/api/file/42", true, false},
      {"https://other.test/api/files/42", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_under_server(config, c.url), c.under) << c.url;
    EXPECT_EQ(is_file_link(config, c.url), c.file) << c.url;
  }
}

TEST(UrlTests, TrailingSlashesOfTheSettingAreGoneBeforeTesting) {
  g_env.clear();
  g_env["VANTEL_SERVER_URL"] = EnvValue{"https://app.test//", true};
  const ShellConfig config = read_config(fake_env);
  EXPECT_TRUE(is_file_link(config, "https://app.test/api/files/7"));
  EXPECT_TRUE(is_under_server(config, "https://app.test/x"));
}

TEST(UrlTests, EmptyServerUrlIsUsedUnchanged) {
  const ShellConfig config{"", false};
  EXPECT_TRUE(is_under_server(config, ""));
  EXPECT_TRUE(is_under_server(config, "/x"));
  // With an empty address nothing is left to compare but the next character: "/x" goes on with a
  // slash and passes, this one starts with 'h' and does not.
  EXPECT_FALSE(is_under_server(config, "https://anything"));
  EXPECT_TRUE(is_file_link(config, "/api/files/1"));
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xff", false},
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xe0\x80\xaf", false},             // overlong, three bytes
      {"\xed\xa0\x80", false},             // a surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xe2\x82", false},                 // cut short
      {"a\x80", false},                    // stray continuation byte
  };
  // PrintToString escapes the bytes, so a failing case that is not UTF-8 can still be read in the
  // test output.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}
