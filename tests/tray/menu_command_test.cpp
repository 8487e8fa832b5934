/*
 * Checks that menu commands turn into id strings and back without loss, and that other strings are
 * refused.
 */
#include <gtest/gtest.h>

#include "tray/menu_command.h"

using namespace vantel;

TEST(MenuCommand, IdsReadBackAsTheirCommands) {
  struct Case {
    MenuCommand command;
    const char* id;
  };
  // Only the first "bot:" is cut off and the rest is taken as it stands, so "bot:open" means a bot
  // called "open", not the Open command.
  const Case cases[] = {
      {{MenuAction::Open, ""}, "open"},
      {{MenuAction::OpenBot, "b1"}, "bot:b1"},
      {{MenuAction::OpenBot, ""}, "bot:"},
      {{MenuAction::OpenBot, "bot:x"}, "bot:bot:x"},
      {{MenuAction::OpenBot, "open"}, "bot:open"},
      {{MenuAction::Notifications, ""}, "notifications"},
      {{MenuAction::Settings, ""}, "settings"},
      {{MenuAction::Quit, ""}, "quit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menu_id(c.command), c.id);
    const auto parsed = parse_menu_id(c.id);
    ASSERT_TRUE(parsed.ok()) << c.id;
    EXPECT_EQ(*parsed, c.command) << c.id;
  }
}

TEST(MenuCommand, UnknownIdsFailNamingTheId) {
  // Case and stray spaces count, and the error must quote the id unchanged, even its line break.
  for (const char* id : {"", "botx", "bot", "Bot:1", "Open", "open ", " quit", "unknown", "settings\n"}) {
    const auto parsed = parse_menu_id(id);
    EXPECT_FALSE(parsed.ok()) << id;
    EXPECT_NE(parsed.error().find(std::string("\"") + id + "\""), std::string::npos) << parsed.error();
  }
}
