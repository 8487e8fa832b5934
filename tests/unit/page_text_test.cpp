/*
 * Compares the strings meant for the web page byte for byte with what is expected: JSON strings,
 * reply and event scripts, the download script and the filled-in bridge script. The JSON escaper
 * is checked twice, against literals and against a slow reference escaper defined here, which runs
 * over fixed, random and position-by-position input. The script tests then use that escaper to
 * build their arguments. The last two tests cover which texts can travel as a variant string and
 * from what size they do. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/json_text.h"
#include "main/page_text.h"

using namespace vantel;

TEST(JsonString, EscapesExactlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u0001")");
  EXPECT_EQ(json_string("\b\t\f\r\x1f"), R"("\b\t\f\r\u001f")");
  // The slash, the two UTF-8 bytes and 0x7f pass through unchanged; only the outer quotes are
  // added.
  EXPECT_EQ(json_string("/ \xc3\xa9 \x7f"), "\"/ \xc3\xa9 \x7f\"");
  // The length is given because a view made from the bare literal would end at the NUL and be
  // empty.
  EXPECT_EQ(json_string(std::string_view("\0", 1)), R"("\u0000")");
  EXPECT_EQ(json_string(""), R"("")");
}

namespace {
// The escaper the page's replies were written with before the bulk one, one byte at a
// time: what the page receives must not change by a single byte.
std::string one_byte_at_a_time(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, 0xc3 would be -61 and fall under the c < 0x20 branch, so the
    // comparisons need the unsigned value.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == 0x08) out += "\\b";
    else if (c == 0x09) out += "\\t";
    else if (c == 0x0A) out += "\\n";
    else if (c == 0x0C) out += "\\f";
    else if (c == 0x0D) out += "\\r";
    else if (c < 0x20) out += std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
    else out += ch;
  }
  return out + "\"";
}
}  // namespace

TEST(JsonString, SameBytesAsTheByteWiseEscaper) {
  const std::string every_byte = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  // The entry with length 7 has six written bytes and counts the literal's own terminator as the
  // seventh, so it ends in two NULs.
  const std::string_view cases[] = {
      "plain text without anything to escape",
      "\"",
      "\\\\\"\"",
      "ends with an escape\n",
      "\x01starts with one",
      "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",  // U+2028 and U+2029 stay as they are
      "</script><!-- -->",
      "invalid \xff\xfe, cut \xe2\x80, lone \x80, overlong \xc0\xaf",
      "\xf0\x9f\x98\x80 and \xed\xa0\x80 (a surrogate in UTF-8)",
      {"\0\0mid\0", 7},
      every_byte,
  };
  for (const std::string_view text : cases) EXPECT_EQ(json_string(text), one_byte_at_a_time(text)) << text;

  // Random texts weighted towards the bytes that take escapes, runs of all lengths between them.
  std::mt19937 random(20261219);
  std::string tricky = "\"\\\b\t\n\f\r\x1f\x7f\x80\xe2\xa8/";
  // Appended on its own, since a NUL inside the literal would have ended the string there.
  tricky += '\0';
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Lengths run from 0 to 199, so the empty text can come up too.
    const auto length = random() % 200;
    for (unsigned i = 0; i < length; ++i)
      text += random() % 3 == 0 ? tricky[random() % tricky.size()] : static_cast<char>(random() % 256);
    ASSERT_EQ(json_string(text), one_byte_at_a_time(text));
  }

  // The bulk scan reads eight bytes at a time: each byte that takes an escape, and each
  // of its neighbours that does not (high-bit bytes whose low bits are a quote's or a
  // backslash's among them), at every place in and around one word.
  for (const char c : std::string_view("\x1f !\"#[\\]\x7f\xa2\xdc\x9f\xa0\x80\xff\0", 16)) {
    for (std::size_t at = 0; at < 17; ++at) {
      // Seventeen bytes are two words of eight and one left over, so the odd byte visits both
      // words and the tail.
      std::string text(17, 'a');
      text[at] = c;
      ASSERT_EQ(json_string(text), one_byte_at_a_time(text)) << int(static_cast<unsigned char>(c)) << " at " << at;
    }
  }

  // 3 << 20 is 3145728 bytes on each side of a single quote, so one escape sits between two very
  // long plain runs.
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(json_string(big + "\"" + big), one_byte_at_a_time(big + "\"" + big));
}

TEST(PageText, ReplyAndEventScripts) {
  // The second argument is JSON already and goes in as it is: a string has to pass through
  // json_string first, while null stays bare.
  EXPECT_EQ(reply_script(3, json_string("granted")), R"(window.ipc.reply([3,"granted"]))");
  // The largest 64-bit unsigned id has to appear in full, neither negative nor shortened.
  EXPECT_EQ(reply_script(18446744073709551615u, "null"), "window.ipc.reply([18446744073709551615,null])");
  for (const std::string_view text : {std::string_view(""), std::string_view("a \"quoted\"\n\\ text"),
                                      std::string_view("\0\x1f\xc3\xa9", 4)})
    EXPECT_EQ(reply_text_script(7, text), reply_script(7, json_string(text)));
  EXPECT_EQ(event_script("vantel:tick", "null"), R"(window.ipc.event(["vantel:tick",null]))");
  EXPECT_EQ(window_state_json(true, false, true), R"({"focused":true,"fullscreen":false,"maximized":true})");
  EXPECT_EQ(frame_json(36, {}, {"minimize", "close"}), R"({"bar":36,"left":[],"right":["minimize","close"]})");
}

TEST(PageText, DownloadScriptQuotesTheUrl) {
  const std::string s = download_script("https://a.test/api/files/x\"y\\z");
  EXPECT_EQ(s,
            "(() => { const a = document.createElement('a'); a.href = \"https://a.test/api/files/x\\\"y\\\\z\"; "
            "a.download = ''; a.style.display = 'none'; document.body.append(a); a.click(); a.remove(); })()");
}

TEST(BridgeScript, FillsEveryPlaceholder) {
  const std::string t(bridge_template());
  // These stop the test if a placeholder is renamed in the template. Platform and version stand
  // inside quotes there; the frame stands bare because its value is a JSON object.
  ASSERT_NE(t.find("\"__PLATFORM__\""), std::string::npos);
  ASSERT_NE(t.find("\"__VERSION__\""), std::string::npos);
  ASSERT_NE(t.find("frame: __FRAME__"), std::string::npos);
  const std::string s = bridge_script("linux", "0.7.2", R"({"bar":36,"left":[],"right":[]})");
  // This holds only while the template uses a double underscore for nothing but placeholders.
  EXPECT_EQ(s.find("__"), std::string::npos);
  EXPECT_NE(s.find(R"(platform: "linux")"), std::string::npos);
  EXPECT_NE(s.find(R"(version: "0.7.2")"), std::string::npos);
  EXPECT_NE(s.find(R"(frame: {"bar":36,"left":[],"right":[]})"), std::string::npos);
}

TEST(PageText, WhichTextsFitAVariantString) {
  const struct {
    std::string_view text;
    bool fits;
  } cases[] = {
      {"", true},
      {"plain ASCII, longer than one word of eight", true},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", true},
      {"\x7f\x01\x1f controls other than NUL", true},
      {"\xff", false},
      {"cut short \xe2\x80", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"above U+10FFFF \xf4\x90\x80\x80", false},
      {{"\0", 1}, false},
      {{"caf\xc3\xa9\0", 6}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fits_variant_string(c.text), c.fits) << c.text;

  // A NUL or a high byte at every place of the word-wise scan and its tail.
  for (std::size_t at = 0; at < 19; ++at) {
    // Nineteen bytes are two words of eight and a tail of three. The same position is overwritten
    // three times, so the text has just one unusual byte at each check.
    std::string text(19, 'a');
    text[at] = '\0';
    EXPECT_FALSE(fits_variant_string(text)) << "NUL at " << at;
    text[at] = '\x80';
    EXPECT_FALSE(fits_variant_string(text)) << "stray byte at " << at;
    // 0x01 is the smallest byte that is not NUL, so a scan that is off by one in its zero test
    // would reject it here.
    text[at] = '\x01';
    EXPECT_TRUE(fits_variant_string(text)) << "\\x01 at " << at;
  }
}

TEST(PageText, OnlyLargeTextsThatFitAVariantGoAsArguments) {
  // The bound is inclusive: one byte less stays out, exactly ARGUMENT_FROM goes as an argument.
  const std::string below(ARGUMENT_FROM - 1, 'a'), from(ARGUMENT_FROM, 'a');
  EXPECT_FALSE(goes_as_argument(below));
  EXPECT_TRUE(goes_as_argument(from));
  std::string with_nul = from;
  // The size is unchanged, so the NUL alone is what turns the answer to false.
  with_nul[ARGUMENT_FROM / 2] = '\0';
  EXPECT_FALSE(goes_as_argument(with_nul));
}
