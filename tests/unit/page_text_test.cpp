#include <gtest/gtest.h>

#include "common/json_text.h"
#include "main/page_text.h"

using namespace vantel;

TEST(JsonString, EscapesExactlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u0001")");
  EXPECT_EQ(json_string("\b\t\f\r\x1f"), R"("\b\t\f\r\u001f")");
  EXPECT_EQ(json_string("/ \xc3\xa9 \x7f"), "\"/ \xc3\xa9 \x7f\"");
  EXPECT_EQ(json_string(std::string_view("\0", 1)), R"("\u0000")");
  EXPECT_EQ(json_string(""), R"("")");
}

TEST(PageText, ReplyAndEventScripts) {
  EXPECT_EQ(reply_script(3, json_string("granted")), R"(window.vantelDesktop?.reply(3, "granted"))");
  EXPECT_EQ(reply_script(18446744073709551615u, "null"), "window.vantelDesktop?.reply(18446744073709551615, null)");
  EXPECT_EQ(event_script("vantel:tick", "null"), R"(window.dispatchEvent(new CustomEvent("vantel:tick", { detail: null })))");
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
  ASSERT_NE(t.find("\"__PLATFORM__\""), std::string::npos);
  ASSERT_NE(t.find("\"__VERSION__\""), std::string::npos);
  ASSERT_NE(t.find("frame: __FRAME__"), std::string::npos);
  const std::string s = bridge_script("linux", "0.7.2", R"({"bar":36,"left":[],"right":[]})");
  EXPECT_EQ(s.find("__"), std::string::npos);
  EXPECT_NE(s.find(R"(platform: "linux")"), std::string::npos);
  EXPECT_NE(s.find(R"(version: "0.7.2")"), std::string::npos);
  EXPECT_NE(s.find(R"(frame: {"bar":36,"left":[],"right":[]})"), std::string::npos);
}
