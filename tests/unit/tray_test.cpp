/*
 * Covers the tray in two layers: the functions that build menus, titles and dot images are called
 * directly, then a Shell on a fake platform is driven by events. The direct tests turn a menu into
 * one line of text, or count pixels of a generated dot. The Shell tests send JSON state messages
 * and menu ids in, and read back the tray calls, badges and scripts the fake recorded. State
 * carries over from message to message, so the order within a test is part of what is tested.
 */
#include <gtest/gtest.h>

#include "main/shell.h"
#include "platform/fake/fake_platform.h"
#include "tray/images.h"
#include "tray/tray_menu.h"

using namespace vantel;

namespace {
// The menu as one line: separators "-", check items "[x]"/"[ ]", ids in braces.
std::string picture(const TrayMenu& menu) {
  // Each item adds some text, so a non-empty string means "not the first item" and an empty menu
  // gives "".
  std::string out;
  for (const auto& item : menu) {
    if (!out.empty()) out += " | ";
    switch (item.kind) {
      case TrayMenuItem::Kind::Separator: out += "-"; break;
      // The parentheses matter: without them the label and id would be joined to the unchecked
      // branch only.
      case TrayMenuItem::Kind::Check: out += (item.checked ? "[x] " : "[ ] ") + item.label + " {" + item.id + "}"; break;
      // The image itself leaves no trace in the text, which is why Layout compares one separately.
      case TrayMenuItem::Kind::Image: out += "(dot) " + item.label + " {" + item.id + "}"; break;
      case TrayMenuItem::Kind::Plain: out += item.label + " {" + item.id + "}"; break;
    }
  }
  return out;
}
// The colour comes last here, though not in TrayBot, so that it can have a default.
TrayBot bot(std::string id, std::string name, bool unread, bool running, std::string color = "#1e90ff") {
  return {std::move(id), std::move(name), std::move(color), unread, running};
}
// The literal is split because a hex escape takes in all hex digits that follow: the "ff" of
// "ffnen" would become part of \xb6.
const char* OPEN = "Vantel \xc3\xb6" "ffnen {open}";
const char* QUIT = "Vantel beenden {quit}";
}  // namespace

TEST(TrayMenu, Layout) {
  // Without bots the switch and the settings entry are left out too, even with notifications on.
  EXPECT_EQ(picture(build_bot_menu({}, true)), std::string(OPEN) + " | - | " + QUIT);
  // Alpha is both unread and running, and running wins. The empty name leaves its gap in the
  // label, and the second "a" is kept: ids are not made unique.
  const auto menu = build_bot_menu({bot("a", "Alpha", true, true), bot("b", "", true, false), bot("c", "Gamma", false, false),
                                    bot("a", "Again", false, false)},
                                   false);
  EXPECT_EQ(picture(menu), std::string(OPEN) +
                               " | - | (dot) Alpha \xc2\xb7 schreibt \xe2\x80\xa6 {bot:a} | (dot)  \xc2\xb7 neu {bot:b}"
                               " | (dot) Gamma {bot:c} | (dot) Again {bot:a} | - | [ ] Mitteilungen {notifications}"
                               " | Einstellungen \xe2\x80\xa6 {settings} | - | " + QUIT);
  // Index 2 is the first bot, after the open entry and a separator.
  EXPECT_EQ(menu[2].image, bot_dot_icon("#1e90ff"));
}

TEST(TrayMenu, TitleBadgeAndChangeTest) {
  EXPECT_EQ(tray_title(0), "");
  EXPECT_EQ(tray_title(1234), "1234");

  MenuBarState a;
  a.bots = {bot("x", "X", false, false), bot("y", "Y", true, false)};
  // Each edit gets a fresh copy of a, so one expectation tests one difference.
  auto changed = [&](auto edit) {
    MenuBarState b = a;
    edit(b);
    return menu_bar_changed(a, b);
  };
  EXPECT_FALSE(changed([](MenuBarState&) {}));
  // Neither tray nor show_badge counts as a change of content. ItemFollowsTheStateMessages shows
  // that switching tray off still removes the item.
  EXPECT_FALSE(changed([](MenuBarState& b) { b.tray = false; }));
  EXPECT_FALSE(changed([](MenuBarState& b) { b.show_badge = false; }));
  EXPECT_TRUE(changed([](MenuBarState& b) { std::swap(b.bots[0], b.bots[1]); }));
  // Colours are compared as text: both spellings parse to the same Rgb, yet this is a change.
  EXPECT_TRUE(changed([](MenuBarState& b) { b.bots[0].color = "#1E90FF"; }));
  EXPECT_TRUE(changed([](MenuBarState& b) { b.bots[1].running = true; }));
  EXPECT_TRUE(changed([](MenuBarState& b) { b.bots.pop_back(); }));
  EXPECT_TRUE(changed([](MenuBarState& b) { b.badge = 1; }));
  EXPECT_TRUE(changed([](MenuBarState& b) { b.notifications = false; }));
}

TEST(TrayImages, BotColours) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  // Six characters must follow the "#", read in pairs: 1e, 90, ff give 30, 144, 255. A pair may be
  // a sign and a digit, so "+f" is 15, but "f+" is no number.
  const Case cases[] = {
      {"#1e90ff", Rgb{30, 144, 255}}, {"#1E90FF", Rgb{30, 144, 255}}, {"#+f+f+f", Rgb{15, 15, 15}},
      {"1e90ff", std::nullopt},       {"#1e9", std::nullopt},         {"#1e90f", std::nullopt},
      {"#1e90ff0", std::nullopt},     {"#1e90fg", std::nullopt},      {"", std::nullopt},
      {"##1e90f", std::nullopt},      {"blue", std::nullopt},         {"#f+ffff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bot_color(c.text), c.want) << c.text;
}

TEST(TrayImages, DotGeometry) {
  const RgbaImage dot = bot_dot_icon("#1e90ff");
  ASSERT_EQ(dot.width, 32u);
  ASSERT_EQ(dot.pixels.size(), 4096u);
  auto px = [&](int row, int col) { return &dot.pixels[static_cast<std::size_t>((row * 32 + col) * 4)]; };
  int fill = 0, ring_visible = 0, transparent = 0, opaque = 0, partial = 0;
  for (int i = 0; i < 1024; ++i) {
    const std::uint8_t* p = &dot.pixels[static_cast<std::size_t>(i * 4)];
    const bool is_fill = p[0] == 30 && p[1] == 144 && p[2] == 255;
    const bool is_ring = p[0] == 28 && p[1] == 27 && p[2] == 25;
    // Transparent pixels carry the ring's colour as well, so the ring is counted by alpha and not
    // by colour alone.
    ASSERT_TRUE(is_fill || is_ring);
    fill += is_fill;
    ring_visible += is_ring && p[3] > 0;
    transparent += p[3] == 0;
    opaque += p[3] == 255;
    partial += p[3] > 0 && p[3] < 255;
    if (is_fill) {
      EXPECT_EQ(p[3], 255);
    }
  }
  // The counts tie together: 276 fill + 132 visible ring + 616 transparent = 1024 pixels. Of the
  // 332 opaque ones 276 are fill, which leaves 56 opaque ring pixels and 76 partial ones.
  EXPECT_EQ(fill, 276);
  EXPECT_EQ(ring_visible, 132);
  EXPECT_EQ(transparent, 616);
  EXPECT_EQ(opaque, 332);
  EXPECT_EQ(partial, 76);
  EXPECT_EQ(px(15, 15)[3], 255);
  EXPECT_EQ(px(15, 15)[0], 30);
  // Going right along row 15 the ring is opaque at column 25, nearly so at 26 and gone at 27.
  EXPECT_EQ(px(15, 25)[0], 28);
  EXPECT_EQ(px(15, 25)[3], 255);
  EXPECT_EQ(px(15, 26)[3], 252);
  EXPECT_EQ(px(15, 27)[3], 0);
  // An unreadable colour gives the grey dot.
  EXPECT_EQ(bot_dot_icon("#12345"), bot_dot_icon("nope"));
  // Byte 15 * 32 * 4 + 15 * 4 = 1980 is the first channel of the pixel at row 15, column 15.
  EXPECT_EQ(bot_dot_icon("").pixels[15 * 32 * 4 + 15 * 4], 150);
}

namespace {
// The shell is built from platform and proxy, so they must stay declared before it: members are
// initialised in this order.
struct TrayHarness {
  FakePlatform platform;
  Proxy proxy = std::make_shared<EventQueue>();
  Shell shell{platform, proxy, Services{}};
  void state(const std::string& fields) { shell.handle_event(ShellEvent{shell_event::PageMessage{R"({"type":"state",)" + fields + "}"}}); }
  void click(const std::string& id) { shell.handle_event(ShellEvent{shell_event::Menu{id}}); }
};
// Has no trailing comma, so whatever is appended must begin with one.
const std::string BOTS = R"("bots":[{"id":"b1","name":"One","color":"#00ff00","unread":false,"running":false}])";
}  // namespace

TEST(TrayState, ItemFollowsTheStateMessages) {
  TrayHarness h;
  h.shell.handle_event(loop_event::Start{});
  // The item is made at the start, before any state message has arrived.
  EXPECT_EQ(h.platform.calls, std::vector<std::string>{"tray_create"});
  EXPECT_EQ(picture(h.platform.tray_menu), std::string(OPEN) + " | - | " + QUIT);
  EXPECT_EQ(h.platform.tray_title, "");

  h.platform.calls.clear();
  h.state(BOTS + R"(,"badge":7,"notifications":true,"tray":true,"show_badge":true)");
  h.state(BOTS + R"(,"badge":7,"notifications":true,"tray":true,"show_badge":false)");  // not a change
  h.state(BOTS + R"(,"badge":0,"notifications":true,"tray":true,"show_badge":false)");
  h.state(BOTS + R"(,"badge":0,"notifications":true,"tray":false,"show_badge":false)");
  h.state(BOTS + R"(,"badge":3,"notifications":true,"tray":false,"show_badge":true)");
  h.state(BOTS + R"(,"badge":3,"notifications":true,"tray":true,"show_badge":true)");  // made again
  // Six messages make four calls: the second changes only show_badge, and the fifth changes the
  // badge while there is no item.
  EXPECT_EQ(h.platform.calls, (std::vector<std::string>{"tray_update", "tray_update", "tray_remove", "tray_create"}));
  EXPECT_EQ(h.platform.tray_title, "3");
  // Open, the bot, the switch, settings and quit, with three separators between the groups.
  EXPECT_EQ(h.platform.tray_menu.size(), 8u);
  // The badge is set for every message, even where the tray is left alone.
  EXPECT_EQ(h.platform.badges, (std::vector<notify::Badge>{{7, true}, {}, {}, {}, {3, true}, {3, true}}));
}

TEST(TrayState, AnItemThatCannotBeMadeIsTriedAgain) {
  TrayHarness h;
  h.platform.tray_fails = true;
  h.shell.handle_event(loop_event::Start{});
  h.state(BOTS + R"(,"badge":0,"notifications":true,"tray":true,"show_badge":true)");
  h.platform.tray_fails = false;
  h.state(BOTS + R"(,"badge":0,"notifications":true,"tray":true,"show_badge":true)");  // same state: still made
  // One attempt at the start and one for each message: a failed attempt is not taken for an
  // existing item.
  EXPECT_EQ(h.platform.calls, (std::vector<std::string>{"tray_create", "tray_create", "tray_create"}));
  EXPECT_TRUE(h.shell.state().menu_bar_item);
}

TEST(TrayState, MenuClicks) {
  TrayHarness h;
  h.platform.visible = false;
  // detail is pasted in as JSON, so a string must bring its own quotes.
  const auto ev = [](const char* name, const char* detail) {
    return std::string("window.ipc.event([\"") + name + "\"," + detail + "])";
  };
  h.click("notifications");
  EXPECT_FALSE(h.platform.visible);  // not shown for the switch
  EXPECT_FALSE(h.shell.state().menu_bar.notifications);
  h.click("notifications");
  // An empty id after the colon still counts as a bot and is passed on as "".
  h.click("bot:");
  h.click("bot:b\"1");
  testing::internal::CaptureStderr();
  // Without the colon this is not a bot id, so it is the unknown id that gets reported.
  h.click("botx");
  h.click("open");
  h.click("unknown");
  const std::string said = testing::internal::GetCapturedStderr();
  // An unknown id does nothing but say so, once.
  EXPECT_EQ(said, "vantel: ignoring a click: unknown menu id \"botx\"\n");
  // "open" and the unknown ids add no script, and the quote in the bot id arrives escaped.
  EXPECT_EQ(h.platform.scripts, (std::vector<std::string>{ev("vantel:notifications", "false"),
                                                          ev("vantel:notifications", "true"),
                                                          ev("vantel:open-bot", "\"\""),
                                                          ev("vantel:open-bot", "\"b\\\"1\"")}));
  EXPECT_TRUE(h.platform.visible);
  EXPECT_FALSE(h.platform.exit_status.has_value());
  h.click("quit");
  EXPECT_EQ(h.platform.exit_status, 0);
}
