/*
 * Pins down what decode_message accepts, what it refuses and which values it hands on. A text goes
 * in and a result comes out that holds either an error or a variant; the tests check ok() first
 * and then look at the variant's index or take out the expected alternative with std::get.
 * Messages may be objects with a "type" or arrays that start with the type's name. The later tests
 * probe the limits on nesting, on bots and their texts, and on the number of values in one
 * message.
 */
#include <gtest/gtest.h>

#include "main/ipc.h"

using namespace vantel;

TEST(DecodeMessage, AcceptsEveryVariantInObjectForm) {
  struct Case {
    const char* text;
    std::size_t index;
  };
  // The index is the alternative's position in the variant, so inserting or moving an alternative
  // there changes the numbers here. The three further "quit" rows show that the type may come
  // after other keys, that a key it has no use for is ignored, and that JSON whitespace around the
  // message is allowed.
  const Case cases[] = {
      {R"({"type":"permission","id":1})", 0},
      {R"({"type":"request_permission","id":2})", 1},
      {R"({"type":"notify","title":"t","body":"b","bot":"x"})", 2},
      {R"({"type":"state","bots":[],"badge":0,"notifications":true,"tray":true,"show_badge":false})", 3},
      {R"({"type":"quit"})", 4},
      {R"({"id":9,"type":"quit"})", 4},
      {R"({"type":"quit","id":9})", 4},
      {R"({"type":"update_state","id":3})", 5},
      {R"({"type":"update"})", 6},
      {R"({"type":"drag_window"})", 7},
      {R"({"type":"minimize"})", 8},
      {R"({"type":"toggle_maximize"})", 9},
      {R"({"type":"close_window"})", 10},
      {R"({"type":"title_double_click"})", 11},
      {R"({"type":"window_state","id":18446744073709551615})", 12},
      {R"({"type":"relay_probe","id":0})", 13},
      {R"({"job":"{}","type":"relay","id":4})", 14},
      {" \t\r\n{\"type\":\"quit\"} \n", 4},
  };
  for (const auto& c : cases) {
    auto r = decode_message(c.text);
    // ASSERT and not EXPECT, because the next line reaches into the result, which holds a message
    // only when decoding worked. A failure here ends the whole test, not just this case.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->index(), c.index) << c.text;
  }
}

TEST(DecodeMessage, RejectsMalformedMessages) {
  // Many rows sit one step past something accepted elsewhere: 18446744073709551616 is one more
  // than the largest 64-bit id, and 4294967296 one more than the largest 32-bit badge. Ids must be
  // written as plain whole numbers, so 1.0 and 1e2 fail although their values are whole. A field
  // given twice is refused in the message and inside a bot alike.
  const char* cases[] = {
      "",
      "null",
      "\"quit\"",
      R"({"type":"Quit"})",
      R"({"type":"reboot"})",
      R"({"kind":"quit"})",
      R"({"type":"quit","type":"quit"})",
      R"({"type":"quit"} x)",
      R"({"type":"quit"}{})",
      R"({"type":5})",
      R"({"type":"window_state"})",
      R"({"type":"window_state","id":-1})",
      R"({"type":"window_state","id":1.5})",
      R"({"type":"window_state","id":1.0})",
      R"({"type":"window_state","id":1e2})",
      R"({"type":"window_state","id":18446744073709551616})",
      R"({"type":"window_state","id":"1"})",
      R"({"type":"window_state","id":1,"id":2})",
      R"({"type":"notify","title":"t","body":"b"})",
      R"({"type":"notify","title":"t","body":"b","bot":null})",
      R"({"type":"state","bots":[],"badge":4294967296,"notifications":true,"tray":true,"show_badge":true})",
      R"({"type":"state","bots":[{"id":"a","name":"A","color":"#fff000","unread":true}],"badge":1,"notifications":true,"tray":true,"show_badge":true})",
      R"({"type":"state","bots":[{"id":"a","id":"b","name":"A","color":"#fff000","unread":true,"running":false}],"badge":1,"notifications":true,"tray":true,"show_badge":true})",
      R"({"type":"relay","id":1,"job":{}})",
      R"(["relay",7])",
      R"(["relay",7,"job","extra"])",
      R"(["quit",1])",
      R"([])",
      R"([7,"relay"])",
      "{\"type\":\"notify\",\"title\":\"\xff\",\"body\":\"b\",\"bot\":\"x\"}",  // not UTF-8
      "\xEF\xBB\xBF{\"type\":\"quit\"}",  // a byte-order mark is not whitespace
  };
  // These inputs are char pointers and end at their first NUL, so texts that contain one need the
  // separate loop with explicit lengths: 15 bytes of message, the NUL and 7 bytes of "garbage"
  // make 23.
  for (const char* c : cases) EXPECT_FALSE(decode_message(c).ok()) << c;
  // A NUL byte ends the input for the JSON library's lexer; here it is refused.
  for (std::string_view c : {std::string_view("{\"type\":\"quit\"}\0garbage", 23),
                             std::string_view("{\"type\":\"quit\"}\0", 16)})
    EXPECT_FALSE(decode_message(c).ok()) << c.size();
}

TEST(DecodeMessage, ReadsFieldValuesAndIgnoresOtherKeys) {
  // The nested "type":"x" must not be taken for the message's own type, which comes after it. The
  // bots use both forms, an object and then an array, so the form is chosen for each bot and not
  // once for the message.
  auto r = decode_message(
      R"({"extra":{"deep":[1,2,{"type":"x"}]},"type":"state","badge":4294967295,"notifications":false,)"
      R"("tray":true,"show_badge":false,"bots":[{"id":"a","name":"Alpha","color":"#12ab34","unread":true,"running":false,"more":1},)"
      R"(["b","Beta","#000000",false,true]]})");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& s = std::get<ipc::State>(*r).state;
  EXPECT_EQ(s.badge, 4294967295u);
  EXPECT_FALSE(s.notifications);
  EXPECT_TRUE(s.tray);
  EXPECT_FALSE(s.show_badge);
  ASSERT_EQ(s.bots.size(), 2u);
  EXPECT_EQ(s.bots[0], (TrayBot{"a", "Alpha", "#12ab34", true, false}));
  EXPECT_EQ(s.bots[1], (TrayBot{"b", "Beta", "#000000", false, true}));
}

TEST(DecodeMessage, ArrayFormCarriesFieldsInOrder) {
  auto relay = decode_message(R"(["relay",7,"{\"protocol\":\"imap\"}"])");
  ASSERT_TRUE(relay.ok()) << relay.error();
  EXPECT_EQ(std::get<ipc::Relay>(*relay).id, 7u);
  EXPECT_EQ(std::get<ipc::Relay>(*relay).job, R"({"protocol":"imap"})");

  // After the name come bots, badge, notifications, tray and show_badge, in that order. Of the
  // three flags only the middle one is false, so a shift by one place would show up in the tray
  // check.
  auto state = decode_message(R"(["state",[],3,true,false,true])");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(std::get<ipc::State>(*state).state.badge, 3u);
  EXPECT_FALSE(std::get<ipc::State>(*state).state.tray);

  auto notify = decode_message(R"(["notify","T","B","bot-1"])");
  ASSERT_TRUE(notify.ok());
  EXPECT_EQ(std::get<ipc::Notify>(*notify).bot, "bot-1");
  EXPECT_TRUE(decode_message(R"(["quit"])").ok());
}

TEST(DecodeMessage, StringEscapesAreDecoded) {
  auto r = decode_message(R"({"type":"notify","title":"a\"b\\c\u00e9\n","body":"","bot":"\ud83d\ude00"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<ipc::Notify>(*r).title, "a\"b\\c\xc3\xa9\n");
  EXPECT_EQ(std::get<ipc::Notify>(*r).bot, "\xf0\x9f\x98\x80");
}

TEST(DecodeMessage, DeepNestingIsRefusedWithoutCrashing) {
  // The brackets balance and the key "x" is unknown to "quit", so the text is well formed and only
  // its size and depth can get it refused. The same shape with 100 levels passes below.
  std::string deep = R"({"type":"quit","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decode_message(deep).ok());
  std::string fine = R"({"type":"quit","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(decode_message(fine).ok());
}

TEST(DecodeMessage, StateHoldsAtMostTheBoundedBotsAndTexts) {
  // A state of `count` bots, every one with texts of the given sizes, in object or array form.
  auto state = [](std::size_t count, std::size_t id, std::size_t name, std::size_t color, bool array) {
    std::string bot = array ? "[\"" + std::string(id, 'i') + "\",\"" + std::string(name, 'n') + "\",\"" +
                                  std::string(color, 'c') + "\",true,false]"
                            : "{\"id\":\"" + std::string(id, 'i') + "\",\"name\":\"" + std::string(name, 'n') +
                                  "\",\"color\":\"" + std::string(color, 'c') + "\",\"unread\":true,\"running\":false}";
    std::string bots;
    for (std::size_t i = 0; i < count; ++i) bots += (i ? "," : "") + bot;
    return R"({"type":"state","bots":[)" + bots + R"(],"badge":1,"notifications":true,"tray":true,"show_badge":true})";
  };
  const std::size_t most = MAX_STATE_BOTS, text = MAX_BOT_TEXT;
  struct Case {
    std::size_t count, id, name, color;
    bool ok;
  };
  // Each limit is tried alone, at its value and one above it. The last row takes them all to the
  // full at once, so the limit on values in a message must leave room for the largest allowed
  // state; keep that in mind when changing either.
  const Case cases[] = {
      {most, 8, 8, 7, true},       {most + 1, 8, 8, 7, false},  {1, text, text, text, true},
      {1, text + 1, 8, 7, false},  {1, 8, text + 1, 7, false},  {1, 8, 8, text + 1, false},
      {most, text, text, text, true},
  };
  // Both forms of a bot go through the same cases, so a limit enforced for objects but forgotten
  // for arrays would be noticed.
  for (const bool array : {false, true}) {
    for (const Case& c : cases) {
      auto r = decode_message(state(c.count, c.id, c.name, c.color, array));
      ASSERT_EQ(r.ok(), c.ok) << c.count << " bots, texts " << c.id << "/" << c.name << "/" << c.color
                              << (array ? " (arrays)" : "");
      if (c.ok) {
        EXPECT_EQ(std::get<ipc::State>(*r).state.bots.size(), c.count);
      }
    }
  }
  // A multi-byte name is counted in bytes: 512 two-byte letters fit, one more does not.
  std::string name;
  // 512 letters of two bytes make 1024 bytes, and one more makes 1026. The count is written out
  // here and not derived from MAX_BOT_TEXT, so a change to that constant needs a change here too.
  for (int i = 0; i < 512; ++i) name += "\xc3\xa9";
  // The head stops just after the name's opening quote and the tail begins with its closing one,
  // so the name goes between them as raw bytes.
  const std::string head = R"({"type":"state","bots":[["a",")", tail = R"(","#000000",false,false]],"badge":0,"notifications":true,"tray":true,"show_badge":true})";
  EXPECT_TRUE(decode_message(head + name + tail).ok());
  EXPECT_FALSE(decode_message(head + name + "\xc3\xa9" + tail).ok());
}

TEST(DecodeMessage, MessageOfTooManyValuesIsRefusedBeforeItIsRead) {
  // {"type":"quit",<before>"x":[0,0,…]}: the object, its two texts, the array and its zeros.
  auto quit_with = [](std::size_t zeros, const std::string& before = "") {
    std::string list;
    for (std::size_t i = 0; i < zeros; ++i) list += i ? ",0" : "0";
    return R"({"type":"quit",)" + before + R"("x":[)" + list + "]}";
  };
  const std::size_t most = MAX_MESSAGE_VALUES;
  // Besides the zeros, three values count: the object, "quit" and the array. So most - 3 zeros
  // reach the limit exactly and most - 2 exceed it by one. An extra text in front takes one more
  // place, which is why the accepted case below has most - 4.
  EXPECT_TRUE(decode_message(quit_with(most - 3)).ok());
  EXPECT_FALSE(decode_message(quit_with(most - 2)).ok());
  // One more value in front: counting goes on after a text that ends in an escaped
  // backslash, and marks after an escaped quote are still inside the text.
  EXPECT_FALSE(decode_message(quit_with(most - 3, R"("a":"\\",)")).ok());
  EXPECT_TRUE(decode_message(quit_with(most - 4, R"("a":"\",[{,",)")).ok());
  EXPECT_FALSE(decode_message(quit_with(most - 3, R"("a":"\",[{,",)")).ok());
  // What is inside a string is no value: a relay job's text full of JSON's own marks.
  std::string job;
  // Each round adds a '[', a '{' and a ',', so counting marks inside the string would go far over
  // the limit. The quotes and backslashes also test that the end of the string is found correctly.
  for (std::size_t i = 0; i < most; ++i) job += R"([{"a":1},\"\\)";
  std::string escaped;
  for (const char c : job) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  auto relay = decode_message(R"({"type":"relay","id":1,"job":")" + escaped + "\"}");
  ASSERT_TRUE(relay.ok()) << relay.error();
  EXPECT_EQ(std::get<ipc::Relay>(*relay).job, job);
}
