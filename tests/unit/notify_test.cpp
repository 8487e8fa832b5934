#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notify/badge.h"
#include "notify/bot_notes.h"
#include "notify/gtk_notification.h"
#include "notify/notification.h"

using namespace vantel::notify;

namespace {

const char* APP = "io.vantel.Desktop";
const std::vector<std::string> ALL_CAPS = {"actions", "body", "body-markup"};

// The one Notify the steps hold, or a failure.
NotifyRequest only_notify(const Steps& steps) {
  EXPECT_FALSE(steps.ask);
  EXPECT_EQ(steps.notify.size(), 1u);
  // The fallback keeps front() from being called on an empty vector after the size check has
  // failed, since EXPECT_EQ does not stop the test.
  return steps.notify.empty() ? NotifyRequest{} : steps.notify.front();
}

bool nothing(const Steps& steps) { return !steps.ask && steps.close.empty() && steps.notify.empty(); }

// A notifier whose server ":1.7" has answered with `caps`, showing "warm-up" as id 1.
struct Ready {
  BotNotes notes;
  explicit Ready(const std::vector<std::string>& caps = ALL_CAPS, std::size_t max_bots = MAX_BOTS)
      : notes(APP, max_bots) {
    notes.server_owner(":1.7");
    const Steps first = notes.submit("warm-up", Note{"w", ""});
    EXPECT_TRUE(first.ask);
    notes.notify_answered(only_notify(notes.capabilities_answered(*first.ask, caps)), 1);
  }
  // Posts a note and has the server answer its Notify with `id`; returns what was sent.
  NotifyArguments round(const std::string& bot, const std::string& title, std::uint32_t id) {
    const NotifyRequest sent = only_notify(notes.submit(bot, Note{title, ""}));
    EXPECT_TRUE(nothing(notes.notify_answered(sent, id)));
    return sent.arguments;
  }
};

}  // namespace

TEST(Badge, FromThePageState) {
  struct Case {
    std::uint32_t count;
    bool show;
    Badge want;
  };
  // A hidden badge always carries the count 0, so {12, false} becomes {0, false}. A count of zero
  // hides the badge even when showing is allowed.
  for (const Case& c : std::vector<Case>{{12, true, {12, true}},
                                         {12, false, {0, false}},
                                         {0, true, {0, false}},
                                         {0, false, {0, false}},
                                         {4294967295u, true, {4294967295u, true}}}) {
    EXPECT_EQ(launcher_badge(c.count, c.show), c.want) << c.count << " " << c.show;
  }
}

TEST(Badge, EntryPathAndUri) {
  // Dots separate the path's elements, and '-' becomes '_' because D-Bus object paths do not allow
  // it. The URI keeps the id as it is.
  EXPECT_EQ(launcher_entry_path("io.vantel.Desktop"), "/io/vantel/Desktop/LauncherEntry");
  EXPECT_EQ(launcher_entry_path("org.example.my-app.Beta-2"), "/org/example/my_app/Beta_2/LauncherEntry");
  EXPECT_EQ(launcher_app_uri("io.vantel.Desktop"), "application://io.vantel.Desktop.desktop");
}

TEST(Badge, RepeatsAreNotSentAndHiddenIsOneState) {
  LauncherBadge badge;
  std::vector<Badge> sent;
  // The first {0, false} equals the starting state and sends nothing. {12, false} is sent as {0,
  // false}, after which {5, false} is no change. {0, true} does count as a change here, since
  // launcher_badge has not been applied to it.
  for (Badge want : std::vector<Badge>{{0, false}, {12, true}, {12, true}, {12, false}, {5, false}, {0, true},
                                       {100, true}, {0, false}, {7, true}}) {
    badge.want(want);
    // change only offers a badge. The state moves on when sent confirms it, so leaving that call
    // out would offer the same badge again.
    if (auto next = badge.change()) {
      sent.push_back(*next);
      badge.sent(*next);
    }
  }
  EXPECT_EQ(sent, (std::vector<Badge>{{12, true}, {0, false}, {0, true}, {100, true}, {0, false}, {7, true}}));
  EXPECT_EQ(badge.shown(), (Badge{7, true}));
}

TEST(Badge, DocksAndQuitting) {
  LauncherBadge badge;
  EXPECT_EQ(badge.for_new_dock(), std::nullopt);
  EXPECT_EQ(badge.take_down(), std::nullopt);

  // A signal that could not be sent is still owed: the next try sends it.
  badge.want({9, true});
  EXPECT_EQ(badge.change(), (Badge{9, true}));
  // A new dock is told what was sent before, not what is merely wanted, so the unsent 9 does not
  // show up here.
  EXPECT_EQ(badge.for_new_dock(), std::nullopt);
  EXPECT_EQ(badge.change(), (Badge{9, true}));
  badge.sent({9, true});
  EXPECT_EQ(badge.change(), std::nullopt);

  EXPECT_EQ(badge.for_new_dock(), (Badge{9, true}));
  EXPECT_EQ(badge.shown(), (Badge{9, true}));
  EXPECT_EQ(badge.take_down(), (Badge{0, false}));
  // take_down can be asked repeatedly and gives the same answer until sent records it, after which
  // there is nothing left to hide.
  badge.sent(*badge.take_down());
  EXPECT_EQ(badge.take_down(), std::nullopt);
  EXPECT_EQ(badge.for_new_dock(), std::nullopt);
  EXPECT_EQ(badge.shown(), (Badge{0, false}));
  // The page still wants the count: it is owed again, not forgotten.
  EXPECT_EQ(badge.change(), (Badge{9, true}));
}

TEST(Notification, EscapesMarkupAsGLibDoes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Text that already looks escaped is escaped again, so "&amp;" becomes "&amp;amp;". Control
  // characters turn into numeric references, except tab, line feed, carriage return and U+0085.
  // The literal before "ffnen" is split because \x takes in every hex digit that follows, and 'f'
  // is one.
  for (const Case& c : std::vector<Case>{
           {"a < b & c", "a &lt; b &amp; c"},
           {"'\">", "&apos;&quot;&gt;"},
           {"&amp;", "&amp;amp;"},
           {"\x01x\x08", "&#x1;x&#x8;"},
           {"\t\n\r", "\t\n\r"},
           {"\x0b\x0c\x0e\x1f", "&#xb;&#xc;&#xe;&#x1f;"},
           {"\x7f", "&#x7f;"},
           {"\xc2\x80|\xc2\x84|\xc2\x86|\xc2\x9f", "&#x80;|&#x84;|&#x86;|&#x9f;"},
           {"\xc2\x85 \xc2\xa0 \xc3\x96" "ffnen", "\xc2\x85 \xc2\xa0 \xc3\x96" "ffnen"},
           {"", ""},
       }) {
    EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
  }
}

TEST(Notification, Capabilities) {
  struct Case {
    std::vector<std::string> names;
    Capabilities want;
  };
  // The two flags are actions, then body markup. Names have to match in full: "action" and
  // "body-hyperlinks" set neither.
  for (const Case& c : std::vector<Case>{{{"actions", "body", "body-markup"}, {true, true}},
                                         {{"body"}, {false, false}},
                                         {{}, {false, false}},
                                         {{"body-markup", "icon-static"}, {false, true}},
                                         {{"action", "body-hyperlinks", "actions"}, {true, false}}}) {
    EXPECT_EQ(read_capabilities(c.names), c.want) << testing::PrintToString(c.names);
  }
}

TEST(Notification, ArgumentsFollowTheServer) {
  const Note note{"Alpha", "x < y"};
  NotifyArguments full;
  full.app_name = "Vantel";
  full.replaces_id = 41;
  full.app_icon = "io.vantel.Desktop";
  full.summary = "Alpha";
  full.body = "x &lt; y";
  full.actions = {"default", "\xc3\x96" "ffnen"};
  full.hints = {{"desktop-entry", "io.vantel.Desktop"}, {"category", "im.received"}};
  full.expire_timeout = -1;
  EXPECT_EQ(notify_arguments(note, {true, true}, 41, APP), full);

  NotifyArguments plain = full;
  plain.replaces_id = 0;
  plain.body = "x < y";
  plain.actions = {};
  EXPECT_EQ(notify_arguments(note, {false, false}, 0, APP), plain);

  // The shell's own notices: no action even where the server has them, never a
  // replacement, a failed transfer's category; markup escaped where it is read.
  NotifyArguments notice = plain;
  notice.hints = {{"desktop-entry", "io.vantel.Desktop"}, {"category", "transfer.error"}};
  EXPECT_EQ(notice_arguments(note, {false, false}, APP), notice);
  notice.body = "x &lt; y";
  EXPECT_EQ(notice_arguments(note, {true, true}, APP), notice);
}

TEST(BotNotes, CapabilitiesAreAskedOnceThenEachBotIsSent) {
  BotNotes notes(APP);
  notes.server_owner(":1.7");
  // Just the first note yields a question. Those submitted before its answer wait without asking
  // again, and a newer note for the same bot takes the place of the older.
  const Steps first = notes.submit("alpha", Note{"A1", "a < b"});
  ASSERT_TRUE(first.ask);
  EXPECT_TRUE(first.notify.empty());
  EXPECT_TRUE(nothing(notes.submit("beta", Note{"B1", ""})));
  EXPECT_TRUE(nothing(notes.submit("alpha", Note{"A2", "c"})));

  const Steps sends = notes.capabilities_answered(*first.ask, std::vector<std::string>{"body"});
  EXPECT_FALSE(sends.ask);
  ASSERT_EQ(sends.notify.size(), 2u);
  EXPECT_EQ(sends.notify[0].bot, "alpha");
  // A1 was overtaken by A2 while waiting, so two requests go out for three notes. Neither bot has
  // an id yet, so replaces_id is 0.
  EXPECT_EQ(sends.notify[0].arguments, notify_arguments({"A2", "c"}, {false, false}, 0, APP));
  EXPECT_EQ(sends.notify[1].bot, "beta");
  EXPECT_EQ(sends.notify[1].arguments.summary, "B1");
  EXPECT_EQ(sends.notify[1].arguments.actions, std::vector<std::string>{});
  // Capabilities are known now: the next note goes out at once.
  EXPECT_TRUE(nothing(notes.notify_answered(sends.notify[1], 8)));
  EXPECT_EQ(only_notify(notes.submit("beta", Note{"B2", ""})).arguments.replaces_id, 8u);
}

TEST(BotNotes, ABurstLeavesOneNotificationPerBot) {
  Ready r;
  // With this call unanswered, gamma's id is unknown. Sending G2 or G3 now would open a second
  // notification instead of replacing the first.
  const NotifyRequest first = only_notify(r.notes.submit("gamma", Note{"G1", ""}));
  EXPECT_EQ(first.arguments.replaces_id, 0u);
  EXPECT_TRUE(nothing(r.notes.submit("gamma", Note{"G2", ""})));
  EXPECT_TRUE(nothing(r.notes.submit("gamma", Note{"G3", ""})));
  // Another bot is not held up by gamma's call.
  const NotifyRequest other = only_notify(r.notes.submit("delta", Note{"D1", ""}));
  EXPECT_EQ(other.arguments.replaces_id, 0u);

  // Only the newest waiting note goes, replacing the first.
  const NotifyRequest newest = only_notify(r.notes.notify_answered(first, 41));
  EXPECT_EQ(newest.bot, "gamma");
  EXPECT_EQ(newest.arguments.summary, "G3");
  EXPECT_EQ(newest.arguments.replaces_id, 41u);
  EXPECT_TRUE(nothing(r.notes.notify_answered(newest, 41)));
  EXPECT_TRUE(nothing(r.notes.notify_answered(other, 42)));
  EXPECT_EQ(r.round("gamma", "G4", 41).replaces_id, 41u);
  EXPECT_EQ(r.round("delta", "D2", 42).replaces_id, 42u);
}

TEST(BotNotes, ClosedAndFailedNotifications) {
  Ready r;
  r.round("alpha", "A1", 41);
  // A failed Notify leaves the last id known.
  const NotifyRequest failed = only_notify(r.notes.submit("alpha", Note{"A2", ""}));
  EXPECT_EQ(failed.arguments.replaces_id, 41u);
  // nullopt stands for a failed call. It still ends the wait, so the next note goes out at once
  // and still replaces 41.
  EXPECT_TRUE(nothing(r.notes.notify_answered(failed, std::nullopt)));
  EXPECT_EQ(r.round("alpha", "A3", 41).replaces_id, 41u);

  // Someone else's NotificationClosed changes nothing; the server's makes the next one new.
  r.notes.closed(":1.99", 41);
  EXPECT_EQ(r.round("alpha", "A4", 41).replaces_id, 41u);
  // Once the notification is closed there is nothing to replace, so A5 goes out with 0 and then
  // receives the new id 50.
  r.notes.closed(":1.7", 41);
  EXPECT_EQ(r.round("alpha", "A5", 50).replaces_id, 0u);
  // Zero means "no notification", so this closing must leave alpha's 50 in place.
  r.notes.closed(":1.7", 0);
  EXPECT_EQ(r.round("alpha", "A6", 50).replaces_id, 50u);
}

TEST(BotNotes, NoServerDropsTheWaitingNotes) {
  BotNotes notes(APP);
  // No owner has been announced yet, and the question is asked all the same.
  const Steps first = notes.submit("alpha", Note{"A1", ""});
  ASSERT_TRUE(first.ask);
  EXPECT_TRUE(nothing(notes.submit("beta", Note{"B1", ""})));
  // nullopt means the question got no answer. Both waiting notes are dropped and the notes return
  // to the state in which the next submit asks.
  EXPECT_TRUE(nothing(notes.capabilities_answered(*first.ask, std::nullopt)));
  // A later note asks again; the dropped ones are not sent with it.
  const Steps again = notes.submit("alpha", Note{"A2", ""});
  ASSERT_TRUE(again.ask);
  const Steps sends = notes.capabilities_answered(*again.ask, ALL_CAPS);
  ASSERT_EQ(sends.notify.size(), 1u);
  EXPECT_EQ(sends.notify[0].arguments.summary, "A2");
}

TEST(BotNotes, ANewServerForgetsIdsCapabilitiesAndTokens) {
  Ready r;
  r.round("alpha", "A1", 41);
  r.notes.activation_token(":1.7", 41, "token-1");
  // An answer from the old server that arrives after the new one took over sets no id.
  const NotifyRequest late = only_notify(r.notes.submit("beta", Note{"B1", ""}));
  EXPECT_TRUE(nothing(r.notes.submit("beta", Note{"B2", ""})));
  // An empty name says that the service has no owner, as happens between two servers.
  r.notes.server_owner("");
  r.notes.server_owner(":1.8");

  // The id 77 belongs to the old server and is discarded, yet the answer still frees beta's
  // waiting note. That note needs the new server's capabilities first, hence a question instead of
  // a Notify.
  const Steps asked = r.notes.notify_answered(late, 77);
  ASSERT_TRUE(asked.ask);  // the new server's capabilities are not known yet
  EXPECT_TRUE(asked.notify.empty());
  const NotifyRequest beta = only_notify(r.notes.capabilities_answered(*asked.ask, std::vector<std::string>{}));
  EXPECT_EQ(beta.arguments.summary, "B2");
  EXPECT_EQ(beta.arguments.replaces_id, 0u);
  EXPECT_EQ(beta.arguments.actions, std::vector<std::string>{});
  EXPECT_TRUE(nothing(r.notes.notify_answered(beta, 6)));

  // The new server counts its ids afresh: its 41 is not the old 41, nor its token.
  const NotifyArguments alpha = r.round("alpha", "A2", 41);
  EXPECT_EQ(alpha.replaces_id, 0u);
  EXPECT_EQ(r.round("beta", "B3", 6).replaces_id, 6u);
  // The old server's name no longer speaks for our notifications.
  EXPECT_EQ(r.notes.action_invoked(":1.7", 41), std::nullopt);
  const std::optional<Click> click = r.notes.action_invoked(":1.8", 41);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->bot, "alpha");
  // The token "token-1" arrived for the old server's 41. If tokens outlived the change of server,
  // this click would wrongly carry it.
  EXPECT_EQ(click->activation_token, "");
}

TEST(BotNotes, AnAnswerFromAServerThatWasReplacedIsAskedAgain) {
  BotNotes notes(APP);
  notes.server_owner(":1.7");
  const Steps first = notes.submit("alpha", Note{"A1", ""});
  ASSERT_TRUE(first.ask);
  notes.server_owner(":1.8");
  // The answer is given for a question put to ":1.7", so its capabilities say nothing about
  // ":1.8". The note A1 is kept and the question is put again.
  const Steps again = notes.capabilities_answered(*first.ask, ALL_CAPS);
  ASSERT_TRUE(again.ask);
  EXPECT_TRUE(again.notify.empty());
  const Steps sends = notes.capabilities_answered(*again.ask, std::vector<std::string>{"body-markup"});
  ASSERT_EQ(sends.notify.size(), 1u);
  // The empty list shows that the second answer was used, since ALL_CAPS would have added an
  // action.
  EXPECT_EQ(sends.notify[0].arguments.actions, std::vector<std::string>{});
}

TEST(BotNotes, TheFirstOwnerIsTheServerThatWasAsked) {
  // The bus may start the server for the first call: its name is learnt after the question.
  BotNotes notes(APP);
  const Steps first = notes.submit("alpha", Note{"A1", ""});
  ASSERT_TRUE(first.ask);
  // Going from no known owner to the first one is not a change of server, so the open question
  // stays valid and its answer is accepted.
  notes.server_owner(":1.9");
  const NotifyRequest sent = only_notify(notes.capabilities_answered(*first.ask, ALL_CAPS));
  EXPECT_TRUE(nothing(notes.notify_answered(sent, 3)));
  EXPECT_EQ(only_notify(notes.submit("alpha", Note{"A2", ""})).arguments.replaces_id, 3u);
}

TEST(BotNotes, ANewBotTakesThePlaceOfTheOneNotedLongestAgo) {
  Ready r(ALL_CAPS, 3);  // warm-up (1) holds one of the three places
  struct Case {
    const char* bot;
    std::optional<std::uint32_t> answer;  // nullopt: the Notify stays out
    std::vector<std::uint32_t> close;     // the notifications closed to make room
    bool sent;
    std::uint32_t replaces;
  };
  std::map<std::string, NotifyRequest> out;
  for (const Case& c : std::vector<Case>{
           {"a", 11, {}, true, 0},
           {"b", 12, {}, true, 0},
           {"c", 13, {1}, true, 0},   // full: warm-up goes
           {"a", 11, {}, true, 11},   // a known bot replaces its own, and is now the newest
           {"d", 14, {12}, true, 0},  // so b goes, not a
           {"b", 15, {13}, true, 0},  // b comes back as a new notification
           {"e", std::nullopt, {11}, true, 0},
           {"f", std::nullopt, {14}, true, 0},
           {"g", std::nullopt, {15}, true, 0},
           {"h", std::nullopt, {}, false, 0},  // all three on their way: dropped
       }) {
    SCOPED_TRACE(c.bot);
    const Steps steps = r.notes.submit(c.bot, Note{c.bot, ""});
    EXPECT_FALSE(steps.ask);
    EXPECT_EQ(steps.close, c.close);
    ASSERT_EQ(steps.notify.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(steps.notify[0].bot, c.bot);
    EXPECT_EQ(steps.notify[0].arguments.replaces_id, c.replaces);
    if (c.answer)
      EXPECT_TRUE(nothing(r.notes.notify_answered(steps.notify[0], *c.answer)));
    else
      out[c.bot] = steps.notify[0];
  }
  // Once e's id is known it is the oldest that may go.
  EXPECT_TRUE(nothing(r.notes.notify_answered(out["e"], 16)));
  const Steps h = r.notes.submit("h", Note{"h", ""});
  EXPECT_EQ(h.close, std::vector<std::uint32_t>{16});
  EXPECT_EQ(only_notify(h).bot, "h");
  // The closed notifications no longer open their bots.
  for (const std::uint32_t gone : {1u, 11u, 12u, 16u}) EXPECT_EQ(r.notes.action_invoked(":1.7", gone), std::nullopt);
}

TEST(BotNotes, PlacesComeBackWhenNotificationsEnd) {
  Ready r(ALL_CAPS, 2);
  r.round("a", "A1", 11);
  r.notes.activation_token(":1.7", 11, "tok-a");
  // The server closed a's: b takes its place without closing anything.
  r.notes.closed(":1.7", 11);
  const NotifyRequest b = only_notify(r.notes.submit("b", Note{"B1", ""}));
  EXPECT_TRUE(nothing(r.notes.notify_answered(b, 12)));
  // A Notify that failed leaves no bot behind it.
  const Steps c = r.notes.submit("c", Note{"C1", ""});
  EXPECT_EQ(c.close, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(nothing(r.notes.notify_answered(only_notify(c), std::nullopt)));
  const NotifyRequest d = only_notify(r.notes.submit("d", Note{"D1", ""}));
  EXPECT_EQ(d.arguments.replaces_id, 0u);
  const Steps e = r.notes.submit("e", Note{"E1", ""});
  EXPECT_EQ(e.close, std::vector<std::uint32_t>{12});
  EXPECT_TRUE(nothing(r.notes.submit("f", Note{"F1", ""})));  // d and e on their way: f is dropped

  // A new server shows none of ours: the old one's late answers hold no place, and notes
  // waiting for the new one's capabilities give up theirs without a close.
  r.notes.server_owner(":1.8");
  EXPECT_TRUE(nothing(r.notes.notify_answered(d, 20)));
  EXPECT_TRUE(nothing(r.notes.notify_answered(only_notify(e), 21)));
  const Steps g = r.notes.submit("g", Note{"G1", ""});
  ASSERT_TRUE(g.ask);
  EXPECT_TRUE(g.close.empty());
  EXPECT_TRUE(nothing(r.notes.submit("h", Note{"H1", ""})));
  EXPECT_TRUE(nothing(r.notes.submit("i", Note{"I1", ""})));  // g's place
  const Steps sends = r.notes.capabilities_answered(*g.ask, ALL_CAPS);
  ASSERT_EQ(sends.notify.size(), 2u);
  EXPECT_EQ(sends.notify[0].bot, "h");
  EXPECT_EQ(sends.notify[1].bot, "i");
}

TEST(BotNotes, ClicksOpenTheBotWithTheirToken) {
  Ready r;
  r.round("b1", "From b1", 41);
  r.round("b2", "From b2", 42);

  struct Case {
    const char* sender;
    std::uint32_t id;
    std::optional<std::string> token;  // sent by ActivationToken before the click
    std::optional<std::string> bot;    // nullopt: no click for the shell
    std::string want_token;
    const char* resend = nullptr;      // a new note for this bot first (same id again)
  };
  for (const Case& c : std::vector<Case>{
           {":1.7", 41, std::nullopt, "b1", ""},
           {":1.7", 42, "tok-42", "b2", "tok-42"},
           {":1.7", 42, std::nullopt, "b2", "", "b2"},  // the token went with the earlier click
           {":1.99", 41, "spoofed", std::nullopt, "", "b1"},
           {":1.7", 41, std::nullopt, "b1", ""},  // the spoofed token was never kept
           {":1.7", 99, "tok-99", std::nullopt, ""},
           {":1.7", 0, "tok-0", std::nullopt, ""},
           {"", 41, std::nullopt, std::nullopt, "", "b1"},
       }) {
    SCOPED_TRACE(std::string(c.sender) + " " + std::to_string(c.id));
    if (c.resend) r.round(c.resend, "again", c.id);
    if (c.token) r.notes.activation_token(c.sender, c.id, *c.token);
    const std::optional<Click> click = r.notes.action_invoked(c.sender, c.id);
    ASSERT_EQ(click.has_value(), c.bot.has_value());
    if (click) {
      EXPECT_EQ(click->bot, *c.bot);
      EXPECT_EQ(click->activation_token, c.want_token);
    }
  }

  // A token for a notification the server then closed is not handed to a later one.
  r.notes.activation_token(":1.7", 41, "tok-closed");
  r.notes.closed(":1.7", 41);
  r.round("b1", "From b1 again", 41);
  const std::optional<Click> after_close = r.notes.action_invoked(":1.7", 41);
  ASSERT_TRUE(after_close);
  EXPECT_EQ(after_close->activation_token, "");
}

// One click, one opening: what a server sends after the first ActionInvoked for a
// notification (GNOME Shell repeats it for one that replaced another) opens nothing, and
// the next note for the bot, shown under the same id, is clicked anew.
TEST(BotNotes, ANotificationOpensItsBotOnce) {
  struct Step {
    enum Kind { Click, Token, Note, Closed } kind;
    const char* bot = "";  // note: the bot; click: the bot the shell must open, "" for none
    std::uint32_t id = 41;
    const char* given = "";  // the Token step's token
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a repeated ActionInvoked",
       {{Step::Note, "b1"}, {Step::Click, "b1"}, {Step::Click, ""}, {Step::Click, ""}}},
      {"a replacement under the same id is clicked anew",
       {{Step::Note, "b1"}, {Step::Click, "b1"}, {Step::Note, "b1"}, {Step::Click, "b1"}, {Step::Click, ""}}},
      {"the repeat brings no token along",
       {{Step::Note, "b1"}, {Step::Token, "", 41, "t1"}, {Step::Click, "b1"}, {Step::Token, "", 41, "t2"},
        {Step::Click, ""}, {Step::Note, "b1"}, {Step::Click, "b1"}}},
      {"other bots' notifications are their own",
       {{Step::Note, "b1", 41}, {Step::Note, "b2", 42}, {Step::Click, "b1", 41}, {Step::Click, "b2", 42},
        {Step::Click, "", 41}, {Step::Click, "", 42}}},
      {"closed and shown again under a new id",
       {{Step::Note, "b1", 41}, {Step::Click, "b1", 41}, {Step::Closed, "", 41}, {Step::Note, "b1", 43},
        {Step::Click, "b1", 43}, {Step::Click, "", 43}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ready r;
    std::string pending_token;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Note:
          r.round(s.bot, "note", s.id);
          break;
        case Step::Token:
          r.notes.activation_token(":1.7", s.id, s.given);
          pending_token = s.given;
          break;
        case Step::Closed:
          r.notes.closed(":1.7", s.id);
          break;
        case Step::Click: {
          const std::optional<Click> click = r.notes.action_invoked(":1.7", s.id);
          ASSERT_EQ(click.has_value(), *s.bot != '\0') << "id " << s.id;
          if (click) {
            EXPECT_EQ(click->bot, s.bot);
            EXPECT_EQ(click->activation_token, pending_token);
          }
          pending_token.clear();
          break;
        }
      }
    }
  }
}

TEST(GtkNotification, OnePerBotWithTheBotAsTheActionsTarget) {
  const GtkNotification a = gtk_notification(Note{"From Anna", "a < b"}, "anna", APP);
  EXPECT_EQ(a, (GtkNotification{"bot-anna", "From Anna", "a < b", APP, "app.open-bot", "anna", "\xc3\x96" "ffnen",
                                "im.received"}));
  // A later note for the bot has the same id, so it replaces the one shown; another bot's does not.
  EXPECT_EQ(gtk_notification(Note{"again", ""}, "anna", APP).id, a.id);
  EXPECT_NE(gtk_notification(Note{"From Bert", ""}, "bert", APP).id, a.id);
  EXPECT_NE(gtk_notification(Note{"", ""}, "", APP).id, gtk_notification(Note{"", ""}, "-", APP).id);
}

TEST(GtkNotification, ClicksAreOursOnlyWithAStringTarget) {
  struct Case {
    const char* action;
    std::optional<std::string> target;
    std::optional<std::string> bot;
  };
  for (const Case& c : std::vector<Case>{
           {"open-bot", "anna", "anna"},
           {"open-bot", "", ""},  // the page's bot ids may be empty
           {"open-bot", std::nullopt, std::nullopt},
           {"app.open-bot", "anna", std::nullopt},  // the service hands the name without "app."
           {"quit", "anna", std::nullopt},
       })
    EXPECT_EQ(bot_of_action(c.action, c.target), c.bot) << c.action;
}
