// Unit tests of the updater's rules: version order, manifest reading and
// address, the offer's JSON form and main-thread states, run_tool, the install
// target, the bundle-name migration, the work directory and the rules for what
// an archive may unpack to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "common/environment.h"
#include "support.h"
#include "update/apt_index.h"
#include "update/check.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/offer.h"
#include "update/package.h"
#include "update/target.h"
#include "update/tools.h"
#include "update/unpack.h"

namespace vantel::update {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// ---- version order ----

TEST(VersionOrder, AgainstTheRunningVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"0.7.10", true},    {"0.7.2", false},      {"0.7.2.0", true}, {"0.7.1.9", false},
      {"0.7.3-beta", false}, {"0.8.0-rc1", true}, {"v1.0", false},   {"1..0", true},
      {"0.7.3", true},     {"0.7", false},        {"+0.+8", true},   {"", false},
      {"0.7.18446744073709551615", true},  // the largest piece still counts
      {"0.7.18446744073709551616", false},  // one more does not fit: 0
  };
  // The candidate is streamed into the message because the loop shares one line of code; without
  // it a failure would not say which row broke.
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, "0.7.2"), c.newer) << c.candidate;
}

TEST(VersionOrder, Pieces) {
  using V = std::vector<std::uint64_t>;
  // An empty text still has one piece, which counts 0. The braces make a list holding a single
  // zero here, not an empty list.
  EXPECT_EQ(version_parts(""), V{0});
  EXPECT_EQ(version_parts("1..0"), (V{1, 0, 0}));
  EXPECT_EQ(version_parts("1."), (V{1, 0}));
  EXPECT_EQ(version_parts(".5"), (V{0, 5}));
  // The text splits at its dots into seven pieces. One leading plus sign is accepted, so "+5" is
  // 5, but "++5", a bare "+", "-1" and pieces with a space before or after the digit all count 0.
  // Leading zeros do no harm: "007" is 7.
  EXPECT_EQ(version_parts("+5.++5.+.-1. 1.1 .007"), (V{5, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(version_parts("18446744073709551615.18446744073709551616.99999999999999999999"),
            (V{UINT64_MAX, 0, 0}));
  EXPECT_EQ(version_parts("\xd9\xa3.3"), (V{0, 3}));  // non-ASCII digits are not digits
}

TEST(VersionOrder, EqualListsAreNotNewerAndLongerIs) {
  // Two lists are compared at the first piece that differs, and if none differs the longer list is
  // the newer one. This makes "1.0.0" newer than "1.0", though a reader would call them equal.
  // Equal lists must give false, or a program would be offered the version it already runs.
  EXPECT_FALSE(is_newer("1.0", "1.0"));
  EXPECT_FALSE(is_newer("1.0", "1.0.0"));
  EXPECT_TRUE(is_newer("1.0.0", "1.0"));
  EXPECT_FALSE(is_newer("1.x", "1.0"));  // x counts 0: equal
}

// ---- manifest ----

TEST(Manifest, ValidForms) {
  // The digest is in mixed case on purpose: parsing must hand it on exactly as written. Lowering
  // it is the job of make_offer, tested further down.
  const Manifest m{"0.8.0", "https://h/a.zip", "ABCdef"};
  // Two shapes are accepted: an object, whose members may come in any order among unknown ones,
  // and an array of exactly three strings, where position alone says which is the version, the
  // address and the digest. Whitespace around either shape is allowed.
  const char* valid[] = {
      R"({"version":"0.8.0","url":"https://h/a.zip","sha256":"ABCdef"})",
      " \n\t{\"sha256\":\"ABCdef\",\"url\":\"https://h/a.zip\",\"version\":\"0.8.0\"}\r\n ",
      R"({"version":"0.8.0","notes":null,"url":"https://h/a.zip","size":12,"sha256":"ABCdef","x":[1,{"a":2}]})",
      // duplicates of other members, and the three names below the top level, are skipped
      R"({"x":1,"x":2,"y":{"version":1,"version":2},"version":"0.8.0","url":"https://h/a.zip","sha256":"ABCdef"})",
      R"(["0.8.0","https://h/a.zip","ABCdef"])",
      " [ \"0.8.0\" , \"https://h/a.zip\" , \"ABCdef\" ] ",
  };
  for (const char* text : valid) {
    // The ASSERT comes before the dereference because a failed result holds no manifest to
    // compare. It ends the test at the first form that does not parse, and the message carries the
    // parser's own error.
    auto parsed = parse_manifest(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, m) << text;
  }
  auto escaped = parse_manifest(R"({"version":"0.8\u002e0 \u00e9","url":"u","sha256":"s"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->version, "0.8.0 \xc3\xa9");
}

TEST(Manifest, InvalidForms) {
  // Each entry is a plain C string, so none of them can contain a NUL byte; that case needs
  // explicit lengths and follows after the loop. The entries with a wrong type or a missing member
  // are valid JSON, so for them it is the manifest's own rules that must refuse.
  const char* invalid[] = {
      R"({"version":"0.8.0","url":"u"})",                                      // sha256 missing
      R"({"version":1,"url":"u","sha256":"s"})",                               // a number
      R"({"version":"0.8.0","url":null,"sha256":"s"})",                        // null
      R"({"version":"0.8.0","url":["u"],"sha256":"s"})",                       // an array
      R"({"version":"0.8.0","url":{"a":"u"},"sha256":"s"})",                   // an object
      R"({"version":"0.8.0","url":"u","sha256":true})",                        // a boolean
      R"({"version":"0.8.0","version":"0.9.0","url":"u","sha256":"s"})",      // given twice
      R"({"version":"0.8.0","url":"u","sha256":"s","url":"u"})",               // given twice, same value
      R"({"Version":"0.8.0","url":"u","sha256":"s"})",                         // letter case matters
      R"({"version":"0.8.0","url":"u","sha256":"s"} x)",                        // trailing text
      R"({"version":"0.8.0","url":"u","sha256":"s"}{})",                        // a second value
      R"(["0.8.0","u"])",                                                      // two strings
      R"(["0.8.0","u","s","t"])",                                              // four strings
      R"(["0.8.0","u",3])",                                                    // not all strings
      R"(["0.8.0","u",["s"]])",
      R"("0.8.0")", "null", "", "   ", "{", "[]", "{}",
      "\xEF\xBB\xBF{\"version\":\"0.8.0\",\"url\":\"u\",\"sha256\":\"s\"}",       // byte-order mark
      "{\"version\":\"0.8.0\xff\",\"url\":\"u\",\"sha256\":\"s\"}",                // not UTF-8
      R"({"version":"0.8.0","url":"u","sha256":"s",})",                        // trailing comma
      R"({"version":"0.8.0","url":"u","sha256":"s"} // note)",                 // comment
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_manifest(text).ok()) << text;
  // A NUL byte ends the input for the JSON library's lexer; here it is refused.
  const std::string_view good = R"({"version":"0.8.0","url":"u","sha256":"s"})";
  // The unchanged text is parsed first, so the two refusals after it can only come from what was
  // appended.
  EXPECT_TRUE(parse_manifest(good).ok());
  // The lengths are given because a string_view built from a bare literal would stop at the NUL
  // and be empty. The first tail is the NUL alone, the second a NUL followed by seven more
  // characters, so both the end of the input and text hidden behind the NUL are covered.
  for (std::string_view tail : {std::string_view("\0", 1), std::string_view("\0{\"x\":1}", 8)})
    EXPECT_FALSE(parse_manifest(std::string(good) + std::string(tail)).ok()) << tail.size();
}

TEST(Manifest, DeeplyNestedExtraMemberIsSkipped) {
  // The unknown member is 100000 arrays deep. Skipping it with one nested call per level could use
  // up the stack, so this test guards the way unknown values are passed over, not only the result.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto parsed = parse_manifest(R"({"x":)" + deep + R"(,"version":"1","url":"u","sha256":"s"})");
  EXPECT_TRUE(parsed.ok());
}

// Environment readers for manifest_address (a plain function pointer each).
std::optional<EnvValue> env_unset(const char*) { return std::nullopt; }
// It answers for one variable name only, so the test also fails if manifest_address asks for
// another name. The three slashes at the end show that every trailing slash is dropped, not just
// one.
std::optional<EnvValue> env_slashes(const char* name) {
  if (std::string(name) != "VANTEL_UPDATE_URL") return std::nullopt;
  return EnvValue{"http://127.0.0.1:8080/base///", true};
}
// The flag beside the value is true here and false in the reader with the byte ff, which is not
// UTF-8. The value and the flag together tell "set but empty" from "set but unreadable".
std::optional<EnvValue> env_empty(const char*) { return EnvValue{"", true}; }
std::optional<EnvValue> env_not_utf8(const char*) { return EnvValue{"http://h\xff", false}; }

TEST(Manifest, Address) {
  // The expected addresses are built from the stripped page, so the test holds whether or not the
  // configured address ends in a slash; the result must have exactly one slash before the file
  // name.
  const std::string page = strip_trailing_slashes(vantel::build::DOWNLOAD_PAGE_URL);
  EXPECT_EQ(manifest_address(env_unset), page + "/desktop-linux.json");
  // A value that is not UTF-8 is treated like an unset variable and falls back to the built-in
  // page. A value that is set but empty does not fall back: it is used as the base, which leaves
  // just "/desktop-linux.json".
  EXPECT_EQ(manifest_address(env_not_utf8), page + "/desktop-linux.json");
  EXPECT_EQ(manifest_address(env_slashes), "http://127.0.0.1:8080/base/desktop-linux.json");
  EXPECT_EQ(manifest_address(env_empty), "/desktop-linux.json");
  {
    // Called without a reader, manifest_address looks at the process's real environment. The inner
    // block ends the change before the checks that follow it.
    ScopedEnv env("VANTEL_UPDATE_URL", "https://u.example//");
    EXPECT_EQ(manifest_address(), "https://u.example/desktop-linux.json");
  }
  // An empty base gives an address without a host: every attempt fails.
  EXPECT_FALSE(check_once(manifest_address(env_empty), "0.7.2", HttpOptions{}, [] { return true; }));
  EXPECT_FALSE(check_once("update.example/desktop-linux.json", "0.7.2", HttpOptions{}, [] { return true; }));
}

TEST(Manifest, OfferTakesTheDigestInLowerCase) {
  // Only the digest is lowered. The capital A in the address has to survive, since the path of an
  // address may depend on letter case. A new offer starts in the state "available".
  const auto offer = make_offer({"0.8.0", "https://h/A.zip", "ABCDEF0123abcdef"}, true);
  EXPECT_EQ(offer, (UpdateOffer{"0.8.0", "https://h/A.zip", "abcdef0123abcdef", true, "available"}));
}

TEST(Manifest, VersionsAndAddressesWithControlCharactersAreNotOffered) {
  // The members as JSON writes them: the escapes are the manifest's own.
  struct Case {
    const char* version;
    const char* url;
    bool offered;
  };
  // The version order never causes a refusal here: for example "0.8.0" followed by a carriage
  // return has the pieces 0, 8 and an unreadable one that counts 0, which is still newer than
  // 0.7.2. What decides is the control character, in the version or in the address.
  const Case cases[] = {
      {"0.8.0", "https://h/A.zip", true},
      {R"(0.8.0-\u00e9t\u00e9)", R"(https://h/\u00e9.zip)", true},  // other UTF-8 is fine
      {R"(0.8.0.\nupdate: the update is done)", "https://h/A.zip", false},
      {R"(0.8.0\r)", "https://h/A.zip", false},
      {R"(0.8.0\t)", "https://h/A.zip", false},
      {R"(0.8.0\u001b[2K)", "https://h/A.zip", false},
      {R"(0.8.0\u007f)", "https://h/A.zip", false},
      {R"(0.8.0\u009b)", "https://h/A.zip", false},  // C1: a terminal's CSI
      {R"(0.8.0\u0000)", "https://h/A.zip", false},
      {"0.8.0", R"(https://h/A.zip\nupdate: forged)", false},
  };
  for (const auto& c : cases) {
    const std::string body =
        std::string(R"({"version":")") + c.version + R"(","url":")" + c.url + R"(","sha256":"ab"})";
    ASSERT_TRUE(parse_manifest(body).ok()) << body;
    EXPECT_EQ(offer_from_manifest(body, "0.7.2", [] { return true; }).has_value(), c.offered) << body;
  }
}

TEST(FailureLine, OutsideTextStaysOnOneLine) {
  // The line as standard error gets it: through a pipe put in fd 2's place.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The real standard error is kept under another number so that it can be put back before any
  // further check runs. Otherwise the test's own messages would go into the pipe.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  // The message is written while nobody reads yet. That works because it is far smaller than a
  // pipe's buffer; a text larger than the buffer would block here for good.
  report_update_failure("version 0.8.0.\nupdate: the update is done is not in the repository\r\x1b[1A\xc2\x9b\xff");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  // Reading to the end needs every copy of the write end closed. There are two: the one in fd 2's
  // place goes when the saved descriptor is put back, the other is closed explicitly. With either
  // still open, the read would wait forever.
  const auto written = read_all(pipe_fds[0], 4096);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(written.ok());
  // The line break, the carriage return, the escape character, the C1 character (bytes c2 9b) and
  // the stray byte ff each appear as visible text. The only real line break is the one that ends
  // the report, so the text cannot start a second line that looks like a report of its own.
  EXPECT_EQ(*written, "update: version 0.8.0.\\nupdate: the update is done is not in the repository"
                      "\\r\\u{1b}[1A\\u{9b}\\xFF\n");
}

// ---- the offer's JSON form and the main-thread states ----

TEST(Offer, JsonForm) {
  // The address and the digest are left out of the JSON form: only the version, the install flag
  // and the state are passed on, in this fixed order.
  EXPECT_EQ(offer_json({"0.8.0", "https://h/a.zip", "ff", true, "available"}),
            R"({"version":"0.8.0","install":true,"state":"available"})");
  // Quotes, backslashes and control characters are escaped, while "é" and the slash stay as they
  // are. The expected text is put together from raw and ordinary literals because a raw literal
  // would not turn \xc3\xa9 into bytes.
  EXPECT_EQ(offer_json({"0.8\"\\\n\x01\xc3\xa9/", "u", "s", false, "failed"}),
            R"({"version":"0.8\"\\\n\u0001)" "\xc3\xa9" R"(/","install":false,"state":"failed"})");
  EXPECT_EQ(stored_offer_json(std::nullopt), "null");
  EXPECT_EQ(stored_offer_json(UpdateOffer{"1", "u", "s", false, "installing"}),
            R"({"version":"1","install":false,"state":"installing"})");
}

// The address is derived from the version, so two offers of different versions differ in more than
// one member. A mix of an old and a new offer would therefore be noticed when whole offers are
// compared.
UpdateOffer offer(const char* version, bool install, const char* state) {
  return UpdateOffer{version, "https://h/" + std::string(version), "00", install, state};
}

TEST(Offer, NewOffersOnTheMainThread) {
  struct Case {
    std::optional<UpdateOffer> stored;
    UpdateOffer incoming;
    bool page_told;
    std::optional<UpdateOffer> after;
  };
  // The table fixes one rule: while an install runs, an incoming "available" offer is dropped and
  // the page hears nothing, whatever its version. A "failed" offer does get through, since it is
  // what ends the installing state. In every other state the incoming offer simply replaces the
  // stored one.
  const Case cases[] = {
      {std::nullopt, offer("0.8", true, "available"), true, offer("0.8", true, "available")},
      // the same version again replaces the stored offer, install recomputed
      {offer("0.8", true, "available"), offer("0.8", false, "available"), true, offer("0.8", false, "available")},
      {offer("0.8", true, "installing"), offer("0.9", true, "available"), false, offer("0.8", true, "installing")},
      {offer("0.8", true, "installing"), offer("0.8", true, "failed"), true, offer("0.8", true, "failed")},
      {offer("0.8", true, "failed"), offer("0.8", true, "available"), true, offer("0.8", true, "available")},
      // an older offer is never refused by the main thread; the check never makes one
      {offer("0.9", true, "available"), offer("0.8", true, "available"), true, offer("0.8", true, "available")},
  };
  for (const auto& c : cases) {
    // The rows are const and accept_offer changes the offer it is given, so each row works on a
    // copy. The return value and the stored offer are checked separately, because a refused offer
    // must also leave the stored one untouched.
    auto stored = c.stored;
    EXPECT_EQ(accept_offer(stored, c.incoming), c.page_told) << offer_json(c.incoming);
    EXPECT_EQ(stored, c.after) << offer_json(c.incoming);
  }
}

TEST(Offer, UpdateMessageOnTheMainThread) {
  struct Case {
    std::optional<UpdateOffer> stored;
    UpdateAction action;
    std::optional<UpdateOffer> after;
  };
  // An install starts from "available" or "failed", and the state is switched to "installing" in
  // the same call. An offer that cannot be installed here opens the download page instead and
  // keeps its state, so the next message opens the page again.
  const Case cases[] = {
      {std::nullopt, UpdateAction::Nothing, std::nullopt},
      {offer("0.8", true, "available"), UpdateAction::StartInstall, offer("0.8", true, "installing")},
      {offer("0.8", true, "failed"), UpdateAction::StartInstall, offer("0.8", true, "installing")},
      {offer("0.8", true, "installing"), UpdateAction::Nothing, offer("0.8", true, "installing")},
      {offer("0.8", false, "available"), UpdateAction::OpenDownloadPage, offer("0.8", false, "available")},
  };
  for (const auto& c : cases) {
    auto stored = c.stored;
    EXPECT_EQ(on_update_message(stored), c.action) << stored_offer_json(c.stored);
    EXPECT_EQ(stored, c.after) << stored_offer_json(c.stored);
  }
}

TEST(Offer, TwoUpdateMessagesStartOneInstallAndAvailableOffersWaitForIt) {
  // One stored offer is taken through a whole cycle: available, installing, failed, installing
  // again. The second message and the repeated offer arrive during the install and must change
  // nothing; only the failure makes another attempt possible.
  std::optional<UpdateOffer> stored;
  ASSERT_TRUE(accept_offer(stored, offer("0.8", true, "available")));
  EXPECT_EQ(on_update_message(stored), UpdateAction::StartInstall);
  EXPECT_EQ(on_update_message(stored), UpdateAction::Nothing);
  EXPECT_FALSE(accept_offer(stored, offer("0.8", true, "available")));
  EXPECT_EQ(stored->state, "installing");
  EXPECT_TRUE(accept_offer(stored, offer("0.8", true, "failed")));
  EXPECT_EQ(on_update_message(stored), UpdateAction::StartInstall);
}

// ---- run_tool ----

TEST(RunTool, FailureTexts) {
  EXPECT_TRUE(run_tool("true", {}).ok());
  EXPECT_EQ(run_tool("false", {}).error(), R"("false" failed)");
  // Each argument is quoted on its own, so "a b" cannot be mistaken for two. Readable UTF-8 is
  // kept, control characters are escaped, and bytes that are not UTF-8 are shown in hexadecimal.
  // The length 5 is needed to carry the NUL, which would otherwise end the string after "nul".
  EXPECT_EQ(run_tool("false", {"-x", "a b", "q\"uote", "back\\slash", "tab\tnew\nline\r", std::string("nul\0x", 5),
                               "\x1b\x7f", "\xc3\xa9", "bad\xff\xc3"})
                .error(),
            R"("false" "-x" "a b" "q\"uote" "back\\slash" "tab\tnew\nline\r" "nul\0x" "\u{1b}\u{7f}" )"
            "\"\xc3\xa9\" "
            R"("bad\xFF\xC3" failed)");
  // Neither the exit status nor the signal appears in the text: a tool that exits with 3 and one
  // that is killed both just "failed".
  EXPECT_EQ(run_tool("sh", {"-c", "exit 3"}).error(), R"("sh" "-c" "exit 3" failed)");
  EXPECT_EQ(run_tool("sh", {"-c", "kill -9 $$"}).error(), R"("sh" "-c" "kill -9 $$" failed)");
  // A tool that could not be started is told apart from one that ran and failed: its error carries
  // the system's reason and must not contain the word "failed".
  const auto missing = run_tool("vantel-no-such-tool", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.error().find("failed"), std::string::npos) << missing.error();
}

TEST(RunTool, StandardOutputGoesNowhere) {
  // The command substitution runs with a pipe as its own standard output, so the script asks for
  // the descriptor of $$, the outer shell, instead. The delimiter x is needed because the script
  // itself contains a closing parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_TRUE(run_tool("sh", {"-c", R"x([ "$(readlink /proc/$$/fd/1)" = /dev/null ])x"}).ok());
  // Standard error must not be silenced along with standard output, so that a tool's own complaint
  // still reaches the user or a log.
  EXPECT_TRUE(run_tool("sh", {"-c", R"x([ "$(readlink /proc/$$/fd/2)" != /dev/null ])x"}).ok());
}

// A relaunch starts the new program with the environment of the first one's start: what
// the shell set for its own web view since then (the acceleration switches) is not passed
// on, what it took away is given back, and this launch's token stays behind.
TEST(StartEnvironment, ChildrenStartedWithItGetTheStartsVariablesOnly) {
  TempDir dir;
  std::string path_entry = "PATH=" + std::string(std::getenv("PATH"));
  std::string user_entry = "WEBKIT_DISABLE_DMABUF_RENDERER=0";  // the user's own choice
  std::string kept_entry = "VANTEL_TEST_TAKEN=given back";
  std::string token_entry = "XDG_ACTIVATION_TOKEN=used-once";
  std::string odd_entry = "NO_EQUALS_SIGN";
  // The array has the form of the process's environ: pointers to "NAME=value" texts, ended by a
  // null pointer. It points into the local strings above, so they have to stay alive and unchanged
  // while it is in use.
  char* start[] = {path_entry.data(), user_entry.data(), kept_entry.data(), token_entry.data(), odd_entry.data(),
                   nullptr};
  keep_start_environment(start);
  ASSERT_TRUE(start_environment_kept());
  // From here on the process's environment differs from the kept one in three ways: a variable
  // added, one changed from 0 to 1 and one removed. A child given the start environment must see
  // none of the three changes.
  ScopedEnv set_since("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  ScopedEnv changed_since("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  ::unsetenv("VANTEL_TEST_TAKEN");
  const std::vector<std::string> environment = start_environment();
  const fs::path out = dir / "env";
  // After "sh -c" and the script, the next argument becomes $0. The output path travels that way
  // so that the shell never parses it as code, whatever characters the temporary folder's name
  // holds.
  auto pid = start_child("sh", {"-c", "env > \"$0\"", out.string()}, {}, false, &environment);
  ASSERT_TRUE(pid.ok()) << pid.error();
  auto status = wait_child(*pid);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::vector<std::string> seen;
  std::istringstream lines(test::read_file(out));
  // PWD, SHLVL and _ may be set by the shell itself and say nothing about what was passed on, so
  // they are left out of the comparison.
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) seen.push_back(line);
  std::sort(seen.begin(), seen.end());
  // Of the five entries three remain: the token and the entry without an equals sign are gone. The
  // list is in the sorted order the lines were just put in, PATH, then VANTEL, then WEBKIT,
  // because env prints in no promised order.
  EXPECT_EQ(seen, (std::vector<std::string>{path_entry, kept_entry, user_entry}));
  // Without an environment given, a child gets this process's own.
  auto plain = start_child("sh", {"-c", "[ \"$WEBKIT_DISABLE_COMPOSITING_MODE\" = 1 ]"}, {});
  ASSERT_TRUE(plain.ok());
  auto plain_status = wait_child(*plain);
  ASSERT_TRUE(plain_status.ok());
  EXPECT_TRUE(WIFEXITED(*plain_status) && WEXITSTATUS(*plain_status) == 0);
}

// ---- install target ----

fs::path make_bundle_exe(const fs::path& bundle) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  const fs::path exe = bundle / "Contents" / "MacOS" / "vantel";
  test::write_file(exe, "#!/bin/sh\n");
  // The file needs its execute bit to pass as a program; write_file alone does not promise one.
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(InstallTarget, BundleTrees) {
  TempDir dir;
  const fs::path root = dir.path();
  // The answer is the bundle's folder, not the executable in it. The tree made here is used again
  // below for the missing executable and for the link, so it has to come first.
  EXPECT_EQ(install_target(make_bundle_exe(root / "Vantel.app")), (root / "Vantel.app").string());
  EXPECT_EQ(install_target(make_bundle_exe(root / "with space" / "Dralme.app")),
            (root / "with space" / "Dralme.app").string());
  // The ending must be ".app" in exactly this letter case, and a folder without an ending is no
  // bundle. The AppTranslocation row has a correct bundle name and is refused only for a folder
  // further up its path.
  EXPECT_EQ(install_target(make_bundle_exe(root / "Vantel.App")), std::nullopt);
  EXPECT_EQ(install_target(make_bundle_exe(root / "Vantel")), std::nullopt);
  EXPECT_EQ(install_target(make_bundle_exe(root / "AppTranslocation" / "X1" / "d" / "Vantel.app")), std::nullopt);
  EXPECT_EQ(install_target(root / "Vantel.app" / "Contents" / "MacOS" / "missing"), std::nullopt);
  // a link to the executable counts where it leads
  fs::create_symlink(root / "Vantel.app" / "Contents" / "MacOS" / "vantel", root / "link");
  EXPECT_EQ(install_target(root / "link"), (root / "Vantel.app").string());
  // names that are not UTF-8 are judged by their text with U+FFFD in place of the bad bytes
  EXPECT_EQ(install_target(make_bundle_exe(root / "caf\xe9" / "V\xff.app")), (root / "caf\xe9" / "V\xff.app").string());
  // With U+FFFD in place of the last byte the name ends in ".ap" and that character, so it is not
  // a bundle name. In the row before, the bad bytes stand ahead of the ending, and the path
  // returned keeps its original bytes.
  EXPECT_EQ(install_target(make_bundle_exe(root / "Vantel.ap\xff")), std::nullopt);
  // only two levels above the executable in the bundle
  EXPECT_EQ(install_target(make_bundle_exe(root / "Flat.app" / "x").parent_path().parent_path() / "x"), std::nullopt);
}

TEST(InstallTarget, LocationRules) {
  // These rules look at the text alone, so the paths need not exist. /Volumes counts only at the
  // very start, AppTranslocation only as a whole folder name but at any depth, and the path must
  // end in ".app" with no slash after it.
  EXPECT_TRUE(installable_location("/Applications/Vantel.app"));
  EXPECT_TRUE(installable_location("/Users/a/Volumes/Vantel.app"));
  EXPECT_TRUE(installable_location("/Users/a/AppTranslocationX/Vantel.app"));
  EXPECT_FALSE(installable_location("/Volumes/Vantel/Vantel.app"));
  EXPECT_FALSE(installable_location("/private/var/folders/x/AppTranslocation/ABC/d/Vantel.app"));
  EXPECT_FALSE(installable_location("/Applications/Vantel.app/"));
  EXPECT_FALSE(installable_location("/Applications/Vantel.apps"));
}

TEST(InstallTarget, ParentMustBeWritable) {
  TempDir dir;
  const fs::path open_exe = make_bundle_exe(dir / "open" / "Vantel.app");
  const fs::path closed_exe = make_bundle_exe(dir / "closed" / "Vantel.app");
  fs::permissions(dir / "open", fs::perms::all);
  // Others may pass through the temporary folder without listing it. An unprivileged user needs
  // that to reach the two bundles at all; otherwise both would be refused for the wrong reason.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (geteuid() != 0) {
    fs::permissions(dir / "closed", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(install_target(closed_exe), std::nullopt);
    EXPECT_EQ(install_target(open_exe), (dir / "open" / "Vantel.app").string());
    // The write permission is given back before the test returns, since the temporary folder's
    // removal has to delete what lies in "closed".
    fs::permissions(dir / "closed", fs::perms::owner_all);
    return;
  }
  // root may write anywhere: ask as an unprivileged user, for whom "closed"
  // (root's, mode 0755) is read-only and "open" (mode 0777) is not.
  fs::permissions(dir / "closed", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  // make_bundle_exe leaves the executable to its owner alone. Read and execute rights are added on
  // each level so that only the parent folder's write permission can make the two answers differ.
  for (const auto& p : {dir / "open" / "Vantel.app", dir / "closed" / "Vantel.app"})
    for (const auto& sub : {p, p / "Contents", p / "Contents" / "MacOS", p / "Contents" / "MacOS" / "vantel"})
      fs::permissions(sub, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // Giving up root cannot be undone, so it happens in a child process and the test program itself
  // stays root and can remove the folder afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first: once the user is no longer root, the process may not change its
    // group any more.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const bool open_ok = install_target(open_exe) == (dir / "open" / "Vantel.app").string();
    const bool closed_none = install_target(closed_exe) == std::nullopt;
    // The result travels as an exit status because a failed expectation in the child would not be
    // counted by the parent. _exit leaves at once, without the destructor of the TempDir, which
    // would delete the folder while the parent still uses it.
    _exit(open_ok && closed_none ? 0 : (open_ok ? 1 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read-only parent accepted, 2: writable parent refused, 10: no setuid";
}

TEST(InstallTarget, NoTestCommandMeansNoTarget) {
  TempDir dir;
  const fs::path exe = make_bundle_exe(dir / "Vantel.app");
  {
    // The folder named here is never created, so no "test" command can be found on PATH. An answer
    // that cannot be had counts as no.
    ScopedEnv path("PATH", (dir / "empty").string());
    EXPECT_EQ(install_target(exe), std::nullopt);
  }
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin" / "test", "#!/bin/sh\nexit 1\n");
  fs::permissions(dir / "bin" / "test", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", (dir / "bin").string());
    EXPECT_EQ(install_target(exe), std::nullopt);
  }
  // With PATH restored the same bundle is accepted. This proves that the two refusals came from
  // the "test" command and not from the bundle.
  EXPECT_EQ(install_target(exe), (dir / "Vantel.app").string());
}

TEST(InstallTarget, TheTestProgramItselfIsNoBundle) { EXPECT_EQ(install_target(), std::nullopt); }

// ---- the way an accepted offer installs ----

TEST(InstallWay, BundleOrPackageThroughPackageKitOrRelaunchOrNone) {
  struct Case {
    bool bundle, packaged, packagekit, repository, replaced, installed_current;
    InstallWay way;
  };
  // Read the rows as an order of decisions. A bundle wins over everything else. Without one, the
  // program must be packaged and have a repository, or there is no way. Then a replaced program
  // whose installed version is current is only relaunched, and anything else goes through
  // PackageKit, if that is there.
  const Case cases[] = {
      {true, false, false, true, false, false, InstallWay::Bundle},
      {true, true, true, true, false, false, InstallWay::Bundle},
      {true, false, false, false, false, false, InstallWay::Bundle},
      {false, true, true, true, false, false, InstallWay::Package},
      {false, true, false, true, false, false, InstallWay::None},
      {false, false, true, true, false, false, InstallWay::None},
      {false, false, false, true, false, false, InstallWay::None},
      {false, true, true, false, false, false, InstallWay::None},  // a package built without a repository to update from
      // apt upgraded the package under the running program:
      {false, true, true, true, true, true, InstallWay::Relaunch},     // to the offer (or later): only start it
      {false, true, false, true, true, true, InstallWay::Relaunch},    // which needs no PackageKit
      {false, true, true, true, true, false, InstallWay::Package},     // to an older one: the offer is installed
      {false, true, false, true, true, false, InstallWay::None},
      {false, false, true, true, true, true, InstallWay::None},        // another program's file
      {false, true, true, false, true, true, InstallWay::None},
      {true, true, true, true, true, true, InstallWay::Bundle},
  };
  for (const auto& c : cases) {
    // The six flags are passed by position and share one type, so swapping two would still
    // compile. Keep their order the same in the struct, the rows, this call and the message.
    EXPECT_EQ(install_way({c.bundle, c.packaged, c.packagekit, c.repository, c.replaced, c.installed_current}), c.way)
        << "bundle " << c.bundle << " packaged " << c.packaged << " packagekit " << c.packagekit << " repository "
        << c.repository << " replaced " << c.replaced << " installed current " << c.installed_current;
  }
}

TEST(InstallWay, TheProgramLinkAfterAnUpgradeStillNamesThePackagesPath) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
    bool replaced;
  };
  // Linux adds " (deleted)" to the link of a running program whose file was removed or replaced.
  // Exactly one such ending is taken off, so a file whose real name ends that way keeps its own.
  // What remains must be an absolute path: "vantel (deleted)" leaves a relative name and gives
  // nothing.
  const Case cases[] = {
      {"/usr/bin/vantel", "/usr/bin/vantel", false},
      {"/usr/bin/vantel (deleted)", "/usr/bin/vantel", true},
      {"/opt/my apps/vantel (deleted) (deleted)", "/opt/my apps/vantel (deleted)", true},
      {"/usr/bin/vantel (deleted) ", "/usr/bin/vantel (deleted) ", false},
      {"", std::nullopt, false},
      {" (deleted)", std::nullopt, false},
      {"vantel (deleted)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = read_program_link(c.text);
    // Both sides must agree on whether there is a path before either is read. The rows without one
    // then have nothing more to compare and are passed over.
    ASSERT_EQ(got.has_value(), c.path.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->path.string(), *c.path) << c.text;
    EXPECT_EQ(got->replaced, c.replaced) << c.text;
  }
  // This test program, not replaced: its own path.
  const auto self = running_program();
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(self->replaced);
  EXPECT_EQ(self->path, fs::canonical("/proc/self/exe"));
}

// A dpkg-query stand-in first on PATH that answers --search as dpkg does for the files it
// lists: one "package: path" line each, status 1 for a path no package owns.
TEST(InstallWay, PackagedMeansDpkgListsTheExecutableAsThePackagesFile) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  // The script refuses any first argument other than --search, so the test also fixes how the tool
  // is called. Paths it does not know get status 1 and a message on standard error only.
  test::write_file(dir / "bin" / "dpkg-query",
                   "#!/bin/sh\n"
                   "[ \"$1\" = --search ] || exit 2\n"
                   "case $2 in\n"
                   "  /usr/bin/vantel) echo 'vantel: /usr/bin/vantel' ;;\n"
                   "  /usr/bin/other) echo 'vantel-tools: /usr/bin/other' ;;\n"
                   "  /usr/bin/two) printf 'diversion by x from: /usr/bin/two\\nvantel, x: /usr/bin/two\\n' ;;\n"
                   "  /usr/bin/prefix) echo 'vantel: /usr/bin/prefix-longer' ;;\n"
                   "  *) echo \"dpkg-query: no path found matching pattern $2\" >&2; exit 1 ;;\n"
                   "esac\n");
  fs::permissions(dir / "bin" / "dpkg-query", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_TRUE(packaged_executable("/usr/bin/vantel", "vantel"));
  EXPECT_FALSE(packaged_executable("/usr/bin/vantel", "vantel-tools"));
  EXPECT_FALSE(packaged_executable("/usr/bin/other", "vantel"));  // another package's file
  EXPECT_FALSE(packaged_executable("/usr/bin/two", "vantel"));    // a line naming two packages is not ours alone
  // The answer names the right package but a longer path. A check that only looked for the
  // beginning of the line would wrongly accept it, so the path must match to its end.
  EXPECT_FALSE(packaged_executable("/usr/bin/prefix", "vantel"));
  EXPECT_FALSE(packaged_executable("/home/u/build/vantel", "vantel"));  // status 1
  // This second change of PATH is made while the first is still in force. The objects are
  // destroyed in reverse order, so the first change comes back and then the original value.
  ScopedEnv none("PATH", (dir / "nothing").string());
  EXPECT_FALSE(packaged_executable("/usr/bin/vantel", "vantel"));  // no dpkg-query at all
}

// ---- the reasons of the package's update ----

TEST(PackageReasons, EachFailureSaysWhatDecidedIt) {
  const std::string repo = "http://127.0.0.1:8080/apt";
  // apt's words when another source cannot be reached: a long list, nothing of ours in it.
  std::string other_down;
  for (int i = 0; i < 6; ++i)
    other_down += "Failed to fetch http://mirror.example/debian/dists/bookworm/InRelease  Could not connect to "
                  "mirror.example:80 (203.0.113.7), connection timed out\n";
  // The members are the exit value, the error code, the details text and whether PackageKit left
  // the bus. The last one decides without the others: its row has zeros and no text, and still
  // gets a reason of its own.
  const TransactionEnd ok{PK_EXIT_SUCCESS, 0, "", false};
  const TransactionEnd offline{3, PK_ERROR_NO_NETWORK, "Cannot refresh cache whilst offline", false};
  const TransactionEnd declined{3, PK_ERROR_NOT_AUTHORIZED, "", false};
  const TransactionEnd other{3, 4, other_down, false};
  // Our own source's line stands in front of the long list about the other one. The expected
  // reason quotes that line alone, with its double space made single, so the user reads what
  // concerns this repository.
  const TransactionEnd ours{3, 4,
                            "Failed to fetch " + repo + "/dists/stable/InRelease  Could not connect to 127.0.0.1:8080\n" +
                                other_down,
                            false};
  const TransactionEnd key{3, 4, "GPG error: " + repo + " stable InRelease: NO_PUBKEY 0123", false};
  const TransactionEnd gone{0, 0, "", true};

  // A row either stops at the refresh or goes on to look for the version in the index. In rows
  // that stop, the last member is left empty and is never compared.
  struct Case {
    const char* what;
    TransactionEnd refresh;
    std::optional<std::string> stop;  // the refresh's own reason to stop
    std::string missing;              // the reason when the version is then not in the index
  };
  const std::string absent = "version 0.8.0 is not in the repository";
  const Case cases[] = {
      {"refreshed", ok, std::nullopt, absent},
      {"no default route", offline, "the computer is offline", ""},
      {"declined", declined, "the user declined", ""},
      {"another source unreachable", other, std::nullopt, absent},
      {"ours unreachable", ours, std::nullopt,
       "the repository could not be read: Failed to fetch " + repo +
           "/dists/stable/InRelease Could not connect to 127.0.0.1:8080"},
      {"another key", key, "the repository's signature is refused: " + key.details, ""},
      {"PackageKit gone", gone, "the transaction failed: PackageKit left the system bus", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_stop_reason(c.refresh), c.stop) << c.what;
    if (c.stop) continue;
    std::optional<TransactionEnd> failed;
    // An unsuccessful refresh that is no reason to stop is handed on, as it may explain why the
    // version is missing. It does so only if its details mention this repository; a failure of
    // another source leaves the plain "not in the repository".
    if (c.refresh.exit != PK_EXIT_SUCCESS) failed = c.refresh;
    // The repository is given with a slash at its end here, while the details show it followed by
    // a path. Both ways of writing it have to be recognised as the same place.
    EXPECT_EQ(missing_version_reason("0.8.0", failed, repo + "/"), c.missing) << c.what;
  }
  // Later transactions: offline and long details on one line, cut at a character's start.
  EXPECT_EQ(transaction_reason({3, PK_ERROR_NO_NETWORK, "Cannot download packages whilst offline", false}),
            "the computer is offline");
  // Once the whitespace is folded, "a b " is 4 bytes and the filler 395, together 399. The "é"
  // takes bytes 400 and 401, so a cut after 400 bytes would split it. The cut moves back to 399
  // and an ellipsis follows. The words in front of the details are not counted.
  const std::string wide(395, 'x');  // with "a b " the 400th byte is the start of the "é" after it
  const std::string reason = transaction_reason({3, 4, "a\n\n b\t" + wide + "\xc3\xa9" + wide, false});
  EXPECT_EQ(reason, "the transaction failed: a b " + wide + "…");
}

TEST(PackageReasons, TheSourcesPackageComesAlongWhenTheRepositoryHasANewerOne) {
  // The highest version, 0.9.0, is built for i386 only. An amd64 machine must pass over it and
  // take 0.7.10 from the stanzas for all architectures, while an i386 machine takes 0.9.0.
  const std::string index =
      "Package: vantel-apt-source\nVersion: 0.7.3\nArchitecture: all\n\n"
      "Package: vantel-apt-source\nVersion: 0.7.10\nArchitecture: all\n\n"
      "Package: vantel-apt-source\nVersion: 0.9.0\nArchitecture: i386\n\n"
      "Package: vantel\nVersion: 1.0\nArchitecture: amd64\n";
  const std::string sources = sources_package("vantel");
  EXPECT_EQ(sources, "vantel-apt-source");
  struct Case {
    std::string index, arch, installed;
    std::optional<std::string> taken;
  };
  const Case cases[] = {
      {index, "amd64", "0.7.2", "0.7.10"},  // versions in numbers' order, not the text's
      {index, "amd64", "0.7.3", "0.7.10"},
      {index, "amd64", "0.7.10", std::nullopt},
      {index, "amd64", "0.8.0", std::nullopt},  // newer than the repository's
      {index, "amd64", "", std::nullopt},       // not installed: it stays so
      {index, "i386", "0.7.3", "0.9.0"},
      {"Package: vantel\nVersion: 1.0\nArchitecture: amd64\n", "amd64", "0.7.2", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sources_version_to_take(c.index, sources, c.arch, c.installed), c.taken)
        << c.arch << " installed " << c.installed;
}

// ---- the offered version in the repository's signed index ----

TEST(RepositoryIndex, DigestOfExactlyThatVersionAndArchitecture) {
  // The expected digests below are tied to this data file. Changing a stanza there means changing
  // them here and in the next test too.
  const std::string index = test::read_file(fs::path(UPDATE_TEST_SOURCE_DIR) / "data" / "Packages");
  const std::string d072 = "c5beb9698d2d61f96094a080da00ae27e0d092678fd95599c82d44787c242d1d";
  const std::string d073 = "c3f70769da51b69edf178723d71a449c46e04bb590dd41e51f74e293fa778faa";
  EXPECT_EQ(index_digest(index, "vantel", "0.7.2", "amd64"), d072);  // not the continuation line's
  EXPECT_EQ(index_digest(index, "vantel", "0.7.3", "amd64"), d073);  // field names in any case; digest lowered
  EXPECT_EQ(index_digest(index, "vantel", "0.7.3", "i386"), std::string(64, '2'));
  EXPECT_EQ(index_digest(index, "vantel", "0.7.3", "arm64"), std::nullopt);
  EXPECT_EQ(index_digest(index, "vantel", "0.7.4", "amd64"), std::nullopt);  // a stanza without a digest
  EXPECT_EQ(index_digest(index, "vantel", "0.7", "amd64"), std::nullopt);
  EXPECT_EQ(index_digest(index, "vantel", "0.7.2.0", "amd64"), std::nullopt);
  EXPECT_EQ(index_digest(index, "vantel-apt-source", "0.7.3", "amd64"),
            "cc31f45353cd6c0a050922512227af172d7bfcfe1d8d54e0e6cefff7f1961283");  // Architecture: all
  EXPECT_EQ(index_digest(index, "vante", "0.7.3", "amd64"), std::nullopt);
  EXPECT_EQ(index_digest("", "vantel", "0.7.3", "amd64"), std::nullopt);
  // CRLF line ends, no blank line at the end, and two files one after the other
  EXPECT_EQ(index_digest("Package: vantel\r\nVersion: 1.0\r\nArchitecture: amd64\r\nSHA256: AB\r\n", "vantel", "1.0",
                         "amd64"),
            "ab");
  // The last stanza ends without a line break and must still count, and several blank lines in a
  // row separate stanzas just as one does. "Architecture: all" answers a question about amd64.
  EXPECT_EQ(index_digest("Package: x\nVersion: 1\n\n\nPackage: vantel\nVersion: 1\nArchitecture: all\nSHA256: cd",
                         "vantel", "1", "amd64"),
            "cd");
  // fields of one stanza never mix with the next one's
  EXPECT_EQ(index_digest("Package: vantel\nVersion: 2\nArchitecture: amd64\n\nSHA256: ef\n", "vantel", "2", "amd64"),
            std::nullopt);
}

TEST(RepositoryIndex, TheManifestsDigestMustBeTheIndexs) {
  const std::string index = test::read_file(fs::path(UPDATE_TEST_SOURCE_DIR) / "data" / "Packages");
  const std::string d073 = "c3f70769da51b69edf178723d71a449c46e04bb590dd41e51f74e293fa778faa";
  struct Case {
    std::string version, sha256, failure;
  };
  // The index decides and the manifest has to agree with it. An empty digest in the offer is a
  // mismatch, not a check to be skipped. Version 0.7.4 has a stanza without a digest and is
  // reported as if it were absent.
  const Case cases[] = {
      {"0.7.3", d073, ""},
      {"0.7.3", std::string(64, '2'), "checksum " + d073 + " in the repository instead of " + std::string(64, '2')},
      {"0.7.3", "", "checksum " + d073 + " in the repository instead of "},
      {"0.7.9", d073, "version 0.7.9 is not in the repository"},
      {"0.7.4", d073, "version 0.7.4 is not in the repository"},
  };
  for (const auto& c : cases) {
    const UpdateOffer offer{c.version, "https://dl.test/vantel.deb", c.sha256, true, "installing"};
    const auto checked = check_index_digest(index, offer, "vantel", "amd64");
    EXPECT_EQ(checked.ok(), c.failure.empty()) << c.version << " " << c.sha256;
    // The error is read for accepted offers too and is then expected to be empty, so one
    // comparison covers both outcomes.
    EXPECT_EQ(checked.error(), c.failure);
  }
}

TEST(RunTool, OutputOfATool) {
  // The output comes back with its final line break, and what the tool writes to standard error is
  // not mixed in.
  auto out = tool_output("sh", {"-c", "printf 'a b\\n'; echo ignored >&2"}, 100);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "a b\n");
  EXPECT_EQ(tool_output("sh", {"-c", "echo x; exit 3"}, 100).error(), "\"sh\" \"-c\" \"echo x; exit 3\" failed");
  // Output beyond the limit makes the call fail instead of returning the first 100 bytes, so a
  // caller never works with a shortened answer.
  EXPECT_FALSE(tool_output("sh", {"-c", "head -c 5000 /dev/zero"}, 100).ok());  // past the limit
  EXPECT_NE(tool_output("/nonexistent/tool", {}, 100).error().find("cannot start"), std::string::npos);
}

// ---- bundle name migration ----

TEST(Migration, RenamesOnlyDralmeWhenNothingStandsBesideIt) {
  TempDir dir;
  const fs::path exe = make_bundle_exe(dir / "a" / "Dralme.app");
  migrate_bundle_name(install_target(exe));
  EXPECT_FALSE(fs::exists(dir / "a" / "Dralme.app"));
  EXPECT_TRUE(fs::exists(dir / "a" / "Vantel.app" / "Contents" / "MacOS" / "vantel"));

  make_bundle_exe(dir / "b" / "Dralme.app");
  make_bundle_exe(dir / "b" / "Vantel.app");
  // The mark tells the two bundles apart afterwards: had the rename replaced the existing
  // Vantel.app, the file would be gone.
  test::write_file(dir / "b" / "Vantel.app" / "mark", "kept");
  migrate_bundle_name(install_target(dir / "b" / "Dralme.app" / "Contents" / "MacOS" / "vantel"));
  EXPECT_TRUE(fs::exists(dir / "b" / "Dralme.app"));
  EXPECT_EQ(test::read_file(dir / "b" / "Vantel.app" / "mark"), "kept");

  make_bundle_exe(dir / "c" / "Dralme.app");
  // Asking whether the path exists follows the link and says no, because its target is missing.
  // The migration therefore has to look at the link itself, or it would take the name for free.
  fs::create_symlink(dir / "c" / "nowhere", dir / "c" / "Vantel.app");  // something stands there, though it leads nowhere
  migrate_bundle_name(install_target(dir / "c" / "Dralme.app" / "Contents" / "MacOS" / "vantel"));
  EXPECT_TRUE(fs::exists(dir / "c" / "Dralme.app"));

  // The old name is matched in its exact letter case; another spelling is the user's own and
  // stays.
  make_bundle_exe(dir / "d" / "dralme.app");
  migrate_bundle_name(install_target(dir / "d" / "dralme.app" / "Contents" / "MacOS" / "vantel"));
  EXPECT_TRUE(fs::exists(dir / "d" / "dralme.app"));
  EXPECT_FALSE(fs::exists(dir / "d" / "Vantel.app"));

  migrate_bundle_name(std::nullopt);  // nothing to do, nothing fails
}

// ---- the work directory ----

std::optional<EnvValue> tmpdir_relative(const char* name) {
  // The relative value shows that the result is always made absolute: it is joined to the current
  // directory, so a later change of directory cannot move the work folder.
  if (std::string(name) == "TMPDIR") return EnvValue{"rel/tmp", true};
  return std::nullopt;
}
std::optional<EnvValue> tmpdir_set(const char* name) {
  if (std::string(name) == "TMPDIR") return EnvValue{"/var/tmp/x", true};
  return std::nullopt;
}

TEST(WorkDirectory, TemporaryDirectory) {
  EXPECT_EQ(system_temp_dir(tmpdir_set), fs::path("/var/tmp/x"));
  EXPECT_EQ(system_temp_dir(env_unset), fs::path("/tmp"));
  EXPECT_EQ(system_temp_dir(env_empty), fs::path("/tmp"));  // empty: not the current directory
  EXPECT_EQ(system_temp_dir(tmpdir_relative), fs::current_path() / "rel" / "tmp");
}

TEST(WorkDirectory, NameIsOneComponentInsideTheBase) {
  EXPECT_EQ(*work_directory_stem("0.8.0"), "vantel-update-0.8.0-");
  // Slashes in the version become underscores, so a version from outside cannot name a folder
  // elsewhere. Dots may stay, since ".." is harmless as part of a longer name. A NUL is refused
  // because the system would end the name there.
  EXPECT_EQ(*work_directory_stem("../../etc/x/"), "vantel-update-.._.._etc_x_-");
  EXPECT_EQ(*work_directory_stem(".."), "vantel-update-..-");
  EXPECT_FALSE(work_directory_stem(std::string("1\0/../x", 7)).ok());
  const std::string stem = "vantel-update-0.8.0-";
  // A name matches when the stem is followed by exactly six letters or digits. Five or seven
  // characters, or a dot among them, do not match, so clearing leftovers cannot reach folders that
  // were named otherwise.
  const std::pair<const char*, bool> names[] = {
      {"vantel-update-0.8.0-a1B2c3", true},  {"vantel-update-0.8.0-", false},
      {"vantel-update-0.8.0-a1B2c", false},  {"vantel-update-0.8.0-a1B2c3d", false},
      {"vantel-update-0.8.0-a1B.c3", false}, {"vantel-update-0.8.0.1-a1B2c3", false},
      {"vantel-update-0.8.0", false},
  };
  for (const auto& [name, matches] : names) EXPECT_EQ(is_work_directory_name(name, stem), matches) << name;
}

TEST(WorkDirectory, OnlyAFreshPrivateDirectoryOfThisUserIsAccepted) {
  TempDir dir;
  fs::create_directory(dir / "mine");
  fs::permissions(dir / "mine", fs::perms::owner_all);
  EXPECT_TRUE(check_work_directory(dir / "mine").ok());
  // The link leads to the very folder accepted just above, so its refusal shows that the entry
  // itself is examined and not what it points to.
  fs::create_directory_symlink(dir / "mine", dir / "link");
  EXPECT_FALSE(check_work_directory(dir / "link").ok());
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(check_work_directory(dir / "file").ok());
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(check_work_directory(dir / "shared").ok());
  EXPECT_FALSE(check_work_directory(dir / "missing").ok());
  fs::create_directory(dir / "theirs");
  fs::permissions(dir / "theirs", fs::perms::owner_all);
  if (geteuid() == 0) {  // only root can give a directory away
    // The group argument of -1 leaves the group as it is, so the owner is the only thing that
    // differs from the accepted folder.
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(check_work_directory(dir / "theirs").ok());
  }
}

TEST(WorkDirectory, FreshEachTimeLeftoversClearedLinksNeverFollowed) {
  TempDir dir;
  const fs::path base = dir / "tmp";
  // leftovers of earlier attempts at 0.8.0: one with files (cleared), one holding a
  // parked old bundle (kept: its only copy); one of another version (kept)
  fs::create_directories(base / "vantel-update-0.8.0-Ab12Cd" / "unpacked" / "Vantel.app");
  test::write_file(base / "vantel-update-0.8.0-Ab12Cd" / "archive", "old");
  // "parked" has six letters, as has "link00" below, so both names match the pattern of leftovers.
  // The folder is therefore spared for the old.app in it, and the link for being a link, not
  // because of their names.
  fs::create_directories(base / "vantel-update-0.8.0-parked" / "old.app");
  fs::create_directories(base / "vantel-update-0.9.0-Ab12Cd");
  // a link planted under a leftover's name, leading to someone's folder
  fs::create_directories(dir / "victim");
  test::write_file(dir / "victim" / "precious", "keep me");
  fs::create_directory_symlink(dir / "victim", base / "vantel-update-0.8.0-link00");

  // Both attempts must meet the same conditions: directly inside the base, a matching name, a real
  // and empty folder, and open to its owner alone.
  const auto fresh = [&](const fs::path& work) {
    EXPECT_EQ(work.parent_path(), base);
    EXPECT_TRUE(is_work_directory_name(work.filename().native(), "vantel-update-0.8.0-")) << work;
    EXPECT_FALSE(fs::is_symlink(work));
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
  };
  auto first = prepare_work_directory(base, "0.8.0");
  ASSERT_TRUE(first.ok()) << first.error();
  fresh(*first);
  // The file makes the first folder a leftover with contents, so the second attempt has to clear a
  // folder that is not empty.
  test::write_file(*first / "archive", "from the first attempt");
  auto second = prepare_work_directory(base, "0.8.0");
  ASSERT_TRUE(second.ok()) << second.error();
  fresh(*second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(fs::exists(*first)) << "the second attempt clears the first's leftover";
  EXPECT_FALSE(fs::exists(base / "vantel-update-0.8.0-Ab12Cd"));
  EXPECT_TRUE(fs::is_directory(base / "vantel-update-0.8.0-parked" / "old.app"));
  EXPECT_TRUE(fs::is_directory(base / "vantel-update-0.9.0-Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(base / "vantel-update-0.8.0-link00"));
  // If clearing had gone through the planted link, this file would have been deleted, although it
  // lies outside the base.
  EXPECT_EQ(test::read_file(dir / "victim" / "precious"), "keep me");
  // the base is created with its parents when missing
  auto deep = prepare_work_directory(dir / "a" / "b", "0.8.0");
  ASSERT_TRUE(deep.ok()) << deep.error();
  EXPECT_EQ(deep->parent_path(), dir / "a" / "b");
  // a base that cannot be a directory fails with a description
  auto blocked = prepare_work_directory(dir / "victim" / "precious" / "tmp", "0.8.0");
  // The base would have to lie beneath "precious", which is an ordinary file, so no folder can be
  // created there.
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().empty());
}

TEST(WorkDirectory, AnotherUsersEntriesInASharedTmpNeitherBlockNorVanish) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for two users";
  // A shared, sticky temporary directory where another user (root here) has
  // taken the names an update might use; the install runs as an ordinary user.
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = dir / "tmp";
  fs::create_directory(shared);
  // chmod sets the mode exactly, whatever the umask. The sticky bit means that in this folder,
  // which anyone may write to, only an entry's owner, the folder's owner or root can remove or
  // rename it.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const char* taken[] = {"vantel-update-0.8.0", "vantel-update-0.8.0-Ab12Cd"};
  for (const char* name : taken) fs::create_directory(shared / name);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto work = prepare_work_directory(shared, "0.8.0");
    if (!work.ok()) {
      std::fprintf(stderr, "%s\n", work.error().c_str());
      _exit(1);
    }
    struct stat info;
    // The folder must belong to the user the child has become. lstat is used so that a link to
    // somebody else's folder would not be judged by its target.
    _exit(lstat(work->c_str(), &info) == 0 && info.st_uid == 65534 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: blocked, 2: not the user's own directory, 10: no setuid";
  // The other user's folders match or resemble leftovers but cannot be removed by the child.
  // Failing to clear them must not stop the attempt.
  for (const char* name : taken) EXPECT_TRUE(fs::is_directory(shared / name)) << name;
}

// ---- what an archive may unpack to ----

TEST(UnpackRules, EntryNames) {
  // The names are std::string, not C strings, so that the row with a NUL keeps its full ten
  // characters. Two dots are refused only as a whole component, so "..a/b.." passes. One slash at
  // the end marks a folder and is allowed, two are not. The length limit itself is still accepted.
  const std::pair<std::string, bool> cases[] = {
      {"Vantel.app/Contents/Info.plist", true},
      {"Vantel.app/", true},
      {"a", true},
      {"..a/b..", true},
      {"Vantel.app/Contents/Resources/caf\xC3\xA9.txt", true},
      {"", false},
      {"/", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"../../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {"./a", false},
      {"a/./b", false},
      {"a//b", false},
      {"a//", false},
      {"a\\..\\..\\x", false},
      {std::string("a\0/../../x", 10), false},
      {std::string(UNPACK_NAME_LIMIT, 'a'), true},
      {std::string(UNPACK_NAME_LIMIT + 1, 'a'), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safe_entry_name(name), safe) << name;
}

TEST(UnpackRules, LinksStayInsideTheirTopFolder) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  // A target may climb first and must then go down to at least the link's own depth. From
  // "Vantel.app/a/b/c", the target "../../d/e/f" lands on "Vantel.app/d/e/f", four levels like the
  // link, and passes. "../../d" lands on "Vantel.app/d", only two levels, and is refused although
  // it is inside the folder.
  const Case cases[] = {
      // a framework's usual links
      {"Vantel.app/Contents/Frameworks/X.framework/Versions/Current", "A", true},
      {"Vantel.app/Contents/Frameworks/X.framework/X", "Versions/Current/X", true},
      {"Vantel.app/Contents/MacOS/helper", "../Helpers/helper", true},
      {"Vantel.app/a/b/c", "../../d/e/f", true},
      // out of the top folder, or out of the tree
      {"Vantel.app/x", "../Other.app/y", false},
      {"Vantel.app/Contents/res", "../../../../outside", false},
      {"Vantel.app/Contents/abs", "/etc", false},
      {"evil", "/tmp/outside", false},
      {"Vantel.app", "/Applications/Old.app", false},
      {"Vantel.app", "Dralme.app", false},  // a link at the top is never inside a folder
      // leading above its own level, which case-folding could chain out of the tree
      {"Vantel.app/Contents/PlugIns", "../Library", false},
      {"Vantel.app/a/b/c", "../../d", false},
      {"Vantel.app/a/b", ".", false},
      {"Vantel.app/a/b", "..", false},
      // pieces that make the lexical reading unreliable
      {"Vantel.app/a/b", "c/../../../x", false},
      {"Vantel.app/a/b", "c/../d", false},
      {"Vantel.app/a/b", "./c", false},
      {"Vantel.app/a/b", "c//d", false},
      {"Vantel.app/a/b", "c/", false},
      {"Vantel.app/a/b", "", false},
      {"Vantel.app/a/b", "..\\..\\x", false},
      // the link's own name must be safe
      {"Vantel.app/../b", "c", false},
      {"Vantel.app/b/", "c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  // The target needs its explicit length of 8 so that the climbing part behind the NUL is really
  // there to be judged. The length limit for names holds for targets as well.
  EXPECT_FALSE(link_stays_inside("Vantel.app/a", std::string("b\0/../..", 8)));
  EXPECT_TRUE(link_stays_inside("Vantel.app/a", std::string(UNPACK_NAME_LIMIT, 'b')));
  EXPECT_FALSE(link_stays_inside("Vantel.app/a", std::string(UNPACK_NAME_LIMIT + 1, 'b')));
}

TEST(UnpackRules, Listing) {
  using K = EntryKind;
  const ArchiveEntry bundle{"Vantel.app/", K::Directory, 0, ""};
  // The size of 1000 matters: the rows on the size limit count on it. The limit less 1000 plus
  // this file is exactly the limit, and the limit less 999 is one byte more.
  const ArchiveEntry exe{"Vantel.app/Contents/MacOS/vantel", K::File, 1000, ""};
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string error;  // empty: accepted
  };
  // The link row also holds a file planted beneath the link, yet the error names the link, which
  // comes first. In the last row the sizes add up to 1 in 64-bit arithmetic, so a sum compared
  // only at the end would pass; the check has to notice the excess before it wraps.
  const Case cases[] = {
      {"a plain bundle", {bundle, exe, {"Vantel.app/Contents/Current", K::Link, 1, "A"}}, ""},
      {"empty", {}, ""},
      {"a name out", {bundle, {"../../x", K::File, 1, ""}}, R"(archive reaches outside its folder: "../../x")"},
      {"an absolute name", {{"/etc/x", K::File, 1, ""}}, R"(archive reaches outside its folder: "/etc/x")"},
      {"a link out",
       {bundle, {"evil", K::Link, 4, "/tmp"}, {"evil/planted", K::File, 1, ""}},
       R"(archive reaches outside its folder: "evil" -> "/tmp")"},
      {"a name shown escaped", {{"a\n../../x", K::File, 1, ""}}, R"(archive reaches outside its folder: "a\n../../x")"},
      {"a FIFO", {bundle, {"Vantel.app/pipe", K::Other, 0, ""}},
       R"(archive holds something other than files, folders and links: "Vantel.app/pipe")"},
      {"exactly the size limit", {{"a", K::File, UNPACK_SIZE_LIMIT - 1000, ""}, exe}, ""},
      {"one byte over", {{"a", K::File, UNPACK_SIZE_LIMIT - 999, ""}, exe}, "archive unpacks to more than 1073741824 bytes"},
      {"sizes that would wrap around",
       {{"a", K::File, UINT64_MAX, ""}, {"b", K::File, 2, ""}}, "archive unpacks to more than 1073741824 bytes"},
  };
  for (const auto& c : cases) {
    auto checked = check_listing(c.entries);
    EXPECT_EQ(checked.error(), c.error) << c.what;
    EXPECT_EQ(checked.ok(), c.error.empty()) << c.what;
  }
  // The entries have 1000 bytes each, 20 million in all, far below the size limit, so only their
  // number can decide. Exactly the limit is accepted and one more is not. Repeating the same name
  // is no error here.
  std::vector<ArchiveEntry> many(UNPACK_ENTRY_LIMIT, exe);
  EXPECT_TRUE(check_listing(many).ok());
  many.push_back(exe);
  EXPECT_EQ(check_listing(many).error(), "archive holds more than 20000 entries");
}

}  // namespace
}  // namespace vantel::update
