#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "main/recovery.h"
#include "main/shell.h"
#include "platform/fake/fake_platform.h"

using namespace vantel;
using namespace std::chrono_literals;

namespace {

constexpr const char* SERVER = "https://app.test";
constexpr const char* PAGE = "https://app.test/inbox";

// A shell on the fake platform with a clock the test moves and no spread in the waits.
struct Harness {
  FakePlatform platform;
  Proxy proxy = std::make_shared<EventQueue>();
  Clock::time_point start = Clock::time_point{} + 10000s;
  Clock::time_point now = start;
  double chance = 0.5;  // the middle of the spread: the waits are the doubled ones exactly
  std::optional<Shell> shell;

  explicit Harness(std::string server = SERVER, bool network = true) {
    platform.network = network;
    Services services;
    services.server_url = std::move(server);
    services.chance = [this] { return chance; };
    shell.emplace(platform, proxy, services, [this] { return now; });
    shell->handle_event(loop_event::Start{});
    platform.calls.clear();
  }
  void event(LoopEvent e) { shell->handle_event(std::move(e)); }
  void fail(const std::string& url = PAGE, LoadFailure f = LoadFailure::Failed) {
    event(loop_event::PageFailed{url, f, "Could not connect"});
  }
  void commit(const std::string& url = PAGE) { event(loop_event::PageCommitted{url, false}); }
  void own_committed() { event(loop_event::PageCommitted{"vantel-shell://page/x", true}); }
  void ended() { event(loop_event::WebProcessEnded{"crashed"}); }
  void started(const std::string& url = PAGE) { event(loop_event::PageStarted{url}); }
  void answered_with(int status, const std::string& url = PAGE) {
    event(loop_event::PageFailed{url, LoadFailure::ServerError, "the server answered", status});
  }
  // The clock moves to the time and the loop wakes up, as the platform's timer does.
  void at(Clock::time_point t) {
    now = t;
    event(loop_event::WakeUp{});
  }
  Clock::time_point wakeup() const { return platform.wakeups.back(); }
  // When the next try is due; the loop's wake-up is this or the tick, whichever comes first.
  Clock::time_point next_try() const {
    const auto at = shell->recovery().deadline();
    EXPECT_TRUE(at.has_value());
    EXPECT_EQ(wakeup(), std::min(at.value_or(Clock::time_point::max()), shell->state().next_tick));
    return at.value_or(Clock::time_point{});
  }
  // The loads asked for since the last look.
  std::vector<std::string> loads() {
    std::vector<std::string> out;
    for (const auto& c : take())
      if (c.starts_with("load ")) out.push_back(c);
    return out;
  }
  // The loads asked for and the own pages shown since the last look.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& c : platform.calls)
      if (c.starts_with("load ") || c == "own_page" || c == "end_web_process" || c == "probe" || c == "stop_loading")
        out.push_back(c);
    platform.calls.clear();
    return out;
  }
};

}  // namespace

TEST(RetryDelay, DoublesFromOneSecondUpToTheCapWithinTheSpread) {
  struct Case {
    int failures;
    double chance;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {1, 0.5, 1000ms},  {2, 0.5, 2000ms},   {3, 0.5, 4000ms},   {4, 0.5, 8000ms},   {5, 0.5, 16000ms},
      {6, 0.5, 30000ms}, {7, 0.5, 30000ms},  {1000, 0.5, 30000ms},                    // capped, never overflowing
      {0, 0.5, 1000ms},  {-3, 0.5, 1000ms},                                           // no failure counts as the first
      {1, 0.0, 800ms},   {1, 0.75, 1100ms},  {3, 0.0, 3200ms},   {3, 1.0, 4800ms},    // the spread: 20 % either way
      {6, 0.0, 24000ms}, {6, 1.0, 30000ms},  {5, 1.0, 19200ms},                       // the cap holds after the spread
      {1, 7.0, 1200ms},  {1, -1.0, 800ms},                                            // a chance out of range is clamped
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay(c.failures, c.chance), c.wait) << c.failures << " failures, chance " << c.chance;
}

TEST(LoopbackServer, OnlyThisComputersAddresses) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},         {"http://127.1.2.3/app", true},
      {"http://localhost:3000/x", true},       {"https://LOCALHOST", true},
      {"http://dev.localhost", true},          {"http://[::1]:8080/", true},
      {"http://user@127.0.0.1/", true},        {"https://app.example", false},
      {"https://127.0.0.1.example.com", false}, {"https://localhost.example.com/", false},
      {"http://10.0.0.1", false},              {"http://127.0.0", false},
      {"http://[::2]/", false},                {"no scheme", false},
      {"https://app.example/?next=http://127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_server(c.url), c.loopback) << c.url;
}

TEST(HandledFailures, OnlyTheAppsOwnAddressesThatFailedByThemselves) {
  const ShellConfig config{SERVER};
  EXPECT_TRUE(shell_handles_failure(config, "https://app.test", LoadFailure::Failed));
  EXPECT_TRUE(shell_handles_failure(config, "https://app.test/inbox?x=1", LoadFailure::Failed));
  // Stopped: a download, an address handed to the browser, a newer load.
  EXPECT_FALSE(shell_handles_failure(config, "https://app.test/api/files/1", LoadFailure::Stopped));
  EXPECT_FALSE(shell_handles_failure(config, "https://app.test/inbox", LoadFailure::Stopped));
  // Not the app's: the web view's own handling (or the navigation rules) decide.
  EXPECT_FALSE(shell_handles_failure(config, "https://app.test.evil/", LoadFailure::Failed));
  EXPECT_FALSE(shell_handles_failure(config, "https://other.test/", LoadFailure::Failed));
  EXPECT_FALSE(shell_handles_failure(config, "vantel-shell://page/x", LoadFailure::Failed));
  // The server's own faults are outages too; never another host's.
  for (auto f : {LoadFailure::Certificate, LoadFailure::ServerError, LoadFailure::Empty}) {
    EXPECT_TRUE(shell_handles_failure(config, "https://app.test/inbox", f));
    EXPECT_FALSE(shell_handles_failure(config, "https://other.test/", f));
  }
}

TEST(AppResponses, ServerErrorsAndEmptyDocumentsAreOutagesTheRestIsTheApp) {
  struct Case {
    int status;
    std::int64_t length;
    AppResponse verdict;
  };
  const Case cases[] = {
      {200, 5120, AppResponse::App},
      {200, -1, AppResponse::App},  // the body has not all come yet
      {500, 40, AppResponse::ServerError},
      {502, -1, AppResponse::ServerError},
      {503, 0, AppResponse::ServerError},
      {504, 120, AppResponse::ServerError},
      {599, 1, AppResponse::ServerError},
      {408, 0, AppResponse::ServerError},
      {429, 10, AppResponse::ServerError},
      {200, 0, AppResponse::Empty},
      // The app's own answers, shown as they are.
      {404, 0, AppResponse::App},
      {403, 300, AppResponse::App},
      {401, 0, AppResponse::App},
      {499, 10, AppResponse::App},
      {600, 10, AppResponse::App},
      {203, 0, AppResponse::App},
  };
  for (const auto& c : cases) EXPECT_EQ(app_response(c.status, c.length), c.verdict) << c.status << " " << c.length;
}

TEST(UrlHost, TheHostAloneInLowerCase) {
  EXPECT_EQ(url_host("https://App.Test:8443/inbox?x=1"), "app.test");
  EXPECT_EQ(url_host("https://user:pw@app.test/"), "app.test");
  EXPECT_EQ(url_host("http://[::1]:8080/x"), "[::1]");
  EXPECT_EQ(url_host("https://app.test#frag"), "app.test");
  EXPECT_EQ(url_host("no address"), "");
}

TEST(Recovery, WaitsGrowUntilTheCapAndEachWakeUpLoadsOnce) {
  Harness h;
  h.fail();
  EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
  EXPECT_NE(h.platform.own_page.find("Der Server ist nicht erreichbar"), std::string::npos);
  EXPECT_NE(h.platform.own_page.find(PAGE), std::string::npos);
  h.own_committed();

  // 1, 2, 4, 8, 16, 30, 30 s after each failure; an early wake-up loads nothing.
  Clock::time_point failed = h.now;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    EXPECT_EQ(h.next_try(), failed + wait);
    h.at(failed + wait - 1ms);
    EXPECT_EQ(h.take(), std::vector<std::string>{});
    h.at(failed + wait);
    EXPECT_EQ(h.take(), (std::vector<std::string>{std::string("load ") + PAGE}));
    // The try fails again: the page of ours stays (it shows the same), nothing more is loaded.
    h.now += 50ms;
    h.fail();
    EXPECT_EQ(h.take(), std::vector<std::string>{});
    failed = h.now;
  }
}

TEST(Recovery, TheAppsPageBackResetsTheWaitsAndStopsTheTries) {
  Harness h;
  h.fail();
  h.own_committed();
  for (auto wait : {1s, 2s, 4s}) {
    h.at(h.now + wait);
    h.fail();
  }
  h.at(h.now + 8s);
  ASSERT_EQ(h.take().back(), std::string("load ") + PAGE);
  h.commit();
  EXPECT_TRUE(h.shell->recovery().app_page());
  // No try is due any more: the next wake-up is the tick's.
  EXPECT_EQ(h.wakeup(), h.shell->state().next_tick);
  h.at(h.now + 60s);
  EXPECT_EQ(h.loads(), std::vector<std::string>{});

  // The next outage starts again from one second, and shows the page of ours again.
  h.fail();
  EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
  EXPECT_EQ(h.next_try(), h.now + 1s);
}

TEST(Recovery, ShortcutsLoadAtOnceButNeverASecondLoad) {
  struct Case {
    const char* name;
    LoopEvent event;
  };
  const Case cases[] = {
      {"network back", loop_event::NetworkChanged{true}},
      {"window shown", loop_event::WindowShown{}},
      {"window raised", loop_event::FocusChanged{true}},
      {"Try again", loop_event::OwnPageMessage{R"({"type":"try_again"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.platform.network = false;
    h.event(loop_event::NetworkChanged{false});
    h.fail();
    h.own_committed();
    h.take();
    h.now += 200ms;  // long before the first wait is over
    h.event(c.event);
    EXPECT_EQ(h.take(), (std::vector<std::string>{std::string("load ") + PAGE}));
    // While that load runs: the same shortcut, the others, and the wait's end load nothing.
    for (const auto& again : cases) h.event(again.event);
    h.at(h.now + 60s);
    EXPECT_EQ(h.take(), std::vector<std::string>{});
    // Its failure starts the next wait.
    h.fail();
    h.at(h.now + 30s);
    EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  }
}

TEST(Recovery, NetworkBackStartsTheWaitsOverAndOtherShortcutsDoNot) {
  for (bool network_back : {false, true}) {
    SCOPED_TRACE(network_back ? "network back" : "window shown");
    Harness h;
    h.event(loop_event::NetworkChanged{false});
    for (int i = 0; i < 5; ++i) {
      h.fail();
      h.at(h.now + 30s);
    }
    h.fail();  // six in a row: the next wait is the cap
    EXPECT_EQ(h.next_try(), h.now + 30s);
    if (network_back)
      h.event(loop_event::NetworkChanged{true});
    else
      h.event(loop_event::WindowShown{});
    h.take();
    h.fail();  // the shortcut's load failed too
    EXPECT_EQ(h.next_try(), h.now + (network_back ? 1s : 30s));
  }
}

TEST(Recovery, NothingIsLoadedWhileTheAppsPageIsThere) {
  Harness h;
  h.commit();
  h.event(loop_event::NetworkChanged{false});
  h.event(loop_event::NetworkChanged{true});
  h.event(loop_event::WindowShown{});
  h.event(loop_event::FocusChanged{true});
  h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
  h.at(h.now + 120s);
  EXPECT_EQ(h.loads(), std::vector<std::string>{});
}

TEST(Recovery, LoadsTheShellStoppedItselfAreNotOutages) {
  Harness h;
  h.commit();
  // A download, an address handed to the browser, another site the page went to.
  h.fail("https://app.test/api/files/1", LoadFailure::Stopped);
  h.fail("https://other.test/", LoadFailure::Failed);
  h.fail("https://app.test/inbox", LoadFailure::Stopped);
  EXPECT_EQ(h.take(), std::vector<std::string>{});
  EXPECT_TRUE(h.shell->recovery().app_page());
  h.event(ShellEvent{shell_event::Reply{"v", 3}});
  EXPECT_EQ(h.platform.scripts.size(), 1u);
}

TEST(Recovery, TheReasonFollowsTheNetworkUnlessTheServerIsThisComputer) {
  struct Case {
    const char* server;
    bool network_at_failure;
    bool network_after;
    const char* first;
    const char* then;
  };
  const Case cases[] = {
      {"https://app.test", true, true, "Der Server ist nicht erreichbar", "Der Server ist nicht erreichbar"},
      {"https://app.test", false, false, "Dieser Computer ist offline", "Dieser Computer ist offline"},
      {"https://app.test", true, false, "Der Server ist nicht erreichbar", "Dieser Computer ist offline"},
      {"http://127.0.0.1:8080", false, false, "Der Server ist nicht erreichbar", "Der Server ist nicht erreichbar"},
      {"http://127.0.0.1:8080", true, false, "Der Server ist nicht erreichbar", "Der Server ist nicht erreichbar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + (c.network_at_failure ? " online" : " offline"));
    Harness h(c.server, c.network_at_failure);
    h.fail(std::string(c.server) + "/");
    EXPECT_NE(h.platform.own_page.find(c.first), std::string::npos);
    h.own_committed();
    h.event(loop_event::NetworkChanged{c.network_after});
    EXPECT_NE(h.platform.own_page.find(c.then), std::string::npos);
  }
}

TEST(Recovery, CrashReloadsAtOnceAtMostThreeTimesInAnyFiveMinutes) {
  // Each row: when the web process ends (seconds after the first end) and what follows.
  struct Case {
    const char* name;
    std::vector<int> ends;
    std::vector<bool> reloaded;
  };
  const Case cases[] = {
      {"five in a row", {0, 1, 2, 3, 4}, {true, true, true, false, false}},
      {"spread over more than five minutes", {0, 100, 200, 301, 401}, {true, true, true, true, true}},
      {"the oldest leaves the span exactly at five minutes", {0, 10, 20, 299, 300}, {true, true, true, false, true}},
      {"sliding, not fixed, windows", {0, 200, 250, 310, 350, 501}, {true, true, true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.commit();
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      h.now = h.start + std::chrono::seconds(c.ends[i]);
      h.ended();
      const auto done = h.take();
      if (c.reloaded[i]) {
        EXPECT_EQ(done, (std::vector<std::string>{std::string("load ") + PAGE})) << "end " << i;
        h.commit();
      } else {
        EXPECT_EQ(done, (std::vector<std::string>{"own_page"})) << "end " << i;
        EXPECT_NE(h.platform.own_page.find("Die App funktioniert nicht mehr"), std::string::npos);
        // Given up: no wait, no shortcut but the user's own loads again.
        h.at(h.now + 40s);
        h.event(loop_event::WindowShown{});
        h.event(loop_event::NetworkChanged{false});
        h.event(loop_event::NetworkChanged{true});
        EXPECT_EQ(h.take(), std::vector<std::string>{});
        h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
        EXPECT_EQ(h.take(), (std::vector<std::string>{std::string("load ") + PAGE}));
        h.commit();
      }
    }
  }
}

// The hang rule on one probe sent at the first tick: what the page then says (or does not
// say) and when, and whether its web process is ended.
TEST(Recovery, TheHangRuleEndsOnlyAPageSilentForTwoProbeWaits) {
  using Say = std::function<void(Harness&, Clock::time_point tick)>;
  const auto answer_at = [](std::chrono::milliseconds after) {
    return [after](Harness& h, Clock::time_point tick) {
      h.now = tick + after;
      h.event(loop_event::PageAnswered{});
    };
  };
  const auto dialog_at = [](std::chrono::milliseconds after, bool open) {
    return [after, open](Harness& h, Clock::time_point tick) {
      h.now = tick + after;
      h.event(loop_event::PageDialog{open});
    };
  };
  struct Case {
    const char* name;
    std::vector<Say> says;
    std::optional<std::chrono::milliseconds> ended_at;  // after the tick; none: never within a minute
  };
  const Case cases[] = {
      {"never answers", {}, HANG_SILENCE},
      {"answers at once", {answer_at(2ms)}, std::nullopt},
      {"25 s of work", {answer_at(25s)}, std::nullopt},
      {"answers just in time", {answer_at(HANG_SILENCE - 1ms)}, std::nullopt},
      {"a message of the page is an answer", {[](Harness& h, Clock::time_point tick) {
         h.now = tick + 20s;
         h.event(ShellEvent{shell_event::PageMessage{R"({"type":"minimize"})"}});
       }},
       std::nullopt},
      // WebKit's report that input waits adds nothing to a probe already out.
      {"unresponsive meanwhile, then answers", {[](Harness& h, Clock::time_point tick) {
         h.now = tick + 3s;
         h.event(loop_event::Responsiveness{false});
       },
                                                 answer_at(25s)},
       std::nullopt},
      // An alert left open for 40 s: the page waits for the user, then answers.
      {"alert open 40 s", {dialog_at(1s, true), dialog_at(41s, false), answer_at(41s + 5ms)}, std::nullopt},
      // The dialog closed and the page went on to loop: a whole silence from the close.
      {"dialog, then a loop", {dialog_at(1s, true), dialog_at(41s, false)}, 41s + HANG_SILENCE},
      // Two dialogs at once (print over an alert): the first closing is not the end.
      {"two dialogs", {dialog_at(1s, true), dialog_at(2s, true), dialog_at(3s, false), dialog_at(50s, false)},
       50s + HANG_SILENCE},
      {"a close with none open counts for nothing", {dialog_at(1s, false)}, HANG_SILENCE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.commit();
    const auto tick = h.shell->state().next_tick;
    h.at(tick);
    EXPECT_EQ(h.take(), std::vector<std::string>{"probe"});
    for (const auto& say : c.says) say(h, tick);
    // The loop wakes at every deadline it asks for, up to a minute after the last word;
    // a page that was not to be ended answers every later probe at once.
    const auto until = h.now + 60s;
    std::optional<Clock::time_point> ended;
    while (h.wakeup() <= until && !ended) {
      h.at(h.wakeup());
      for (const auto& call : h.take()) {
        if (call == "end_web_process") ended = h.now;
        if (call == "probe" && !c.ended_at) h.event(loop_event::PageAnswered{});
      }
    }
    if (c.ended_at) {
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended - tick, *c.ended_at);
      h.event(loop_event::WebProcessEnded{"ended by the shell"});
      EXPECT_EQ(h.take(), (std::vector<std::string>{std::string("load ") + PAGE}));
    } else {
      EXPECT_FALSE(ended.has_value());
    }
  }
  EXPECT_GE(HANG_SILENCE, 30s);  // honest work of half a minute is spared
}

TEST(Recovery, ProbesGoOnlyWhereTheyAreNeeded) {
  // A missed probe is followed by another; the second missed ends the page.
  {
    Harness h;
    h.commit();
    const auto tick = h.shell->state().next_tick;
    h.at(tick);
    EXPECT_EQ(h.take(), std::vector<std::string>{"probe"});
    EXPECT_EQ(h.wakeup(), tick + PROBE_WAIT);
    h.at(tick + PROBE_WAIT);
    EXPECT_EQ(h.take(), std::vector<std::string>{"probe"});
    h.at(tick + 2 * PROBE_WAIT);
    EXPECT_EQ(h.take(), std::vector<std::string>{"end_web_process"});
  }
  // Heard from lately: the tick asks nothing; heard longer ago, it does.
  for (const auto& [before, probed] : {std::pair{PROBE_QUIET - 1s, false}, std::pair{PROBE_QUIET, true}}) {
    Harness h;
    h.commit();
    const auto tick = h.shell->state().next_tick;
    h.now = tick - before;
    h.event(ShellEvent{shell_event::PageMessage{R"({"type":"minimize"})"}});
    h.take();
    h.at(tick);
    EXPECT_EQ(h.take(), probed ? std::vector<std::string>{"probe"} : std::vector<std::string>{}) << before.count();
  }
  // WebKit says input waits: a probe at once, not at the tick; none while one is out.
  {
    Harness h;
    h.commit();
    h.event(loop_event::Responsiveness{false});
    EXPECT_EQ(h.take(), std::vector<std::string>{"probe"});
    h.event(loop_event::Responsiveness{false});
    EXPECT_EQ(h.take(), std::vector<std::string>{});
  }
  // A dialog open: no probe at the tick, nor for WebKit's report; after it, the tick probes.
  {
    Harness h;
    h.commit();
    h.event(loop_event::PageDialog{true});
    const auto tick = h.shell->state().next_tick;
    h.at(tick);
    h.event(loop_event::Responsiveness{false});
    EXPECT_EQ(h.take(), std::vector<std::string>{});
    EXPECT_EQ(h.wakeup(), tick + TICK_INTERVAL);  // nothing but the tick to wake for
    h.event(loop_event::PageDialog{false});
    h.at(tick + TICK_INTERVAL);
    EXPECT_EQ(h.take(), std::vector<std::string>{"probe"});
  }
  // No probe while the app's page is away: nobody there to answer.
  Harness away;
  away.fail();
  away.at(away.shell->state().next_tick);
  for (const auto& call : away.take()) EXPECT_NE(call, "probe");
}

TEST(Recovery, RepliesAndEventsForAPageThatIsGoneAreDropped) {
  Services services;
  services.server_url = SERVER;
  services.chance = [] { return 0.5; };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  services.run_relay_job = [released](std::string, Clock::time_point) {
    released.wait();
    return std::string("relayed");
  };
  FakePlatform platform;
  Proxy proxy = std::make_shared<EventQueue>();
  Clock::time_point now = Clock::time_point{} + 100s;
  Shell shell(platform, proxy, services, [&] { return now; });
  shell.handle_event(loop_event::PageCommitted{PAGE, false});

  // A relay job of the first document is still running when its web process ends.
  shell.handle_event(ShellEvent{shell_event::PageMessage{R"({"type":"relay","id":1,"job":"{}"})"}});
  shell.handle_event(loop_event::WebProcessEnded{"crashed"});
  // While the page is away: no reply, no event, no tick, no download script reach the view.
  platform.scripts.clear();
  platform.visible = false;
  shell.handle_event(ShellEvent{shell_event::Reply{"granted", 2}});
  shell.handle_event(ShellEvent{shell_event::Menu{"notifications"}});
  shell.handle_event(ShellEvent{shell_event::Download{"https://app.test/api/files/1"}});
  now += 15s;
  shell.handle_event(loop_event::WakeUp{});
  EXPECT_EQ(platform.scripts, std::vector<std::string>{});

  // The new document is there; the old job's answer must not settle its request 1.
  shell.handle_event(loop_event::PageCommitted{PAGE, false});
  release.set_value();
  std::optional<ShellEvent> reply;
  for (int i = 0; i < 500 && !reply; ++i) {
    reply = proxy->take();
    if (!reply) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reply.has_value());
  shell.handle_event(std::move(*reply));
  EXPECT_EQ(platform.scripts, std::vector<std::string>{});
  // Its own requests are answered.
  shell.handle_event(ShellEvent{shell_event::Reply{"granted", 1}});
  EXPECT_EQ(platform.scripts, std::vector<std::string>{R"(window.ipc.reply([1,"granted"]))"});
  // And the tray's toggle of notifications went on while the page was away.
  EXPECT_FALSE(shell.state().menu_bar.notifications);
}

TEST(Recovery, TheTrayAndQuitKeepWorkingWhileThePageIsAway) {
  Harness h;
  h.event(ShellEvent{shell_event::PageMessage{
      R"({"type":"state","bots":[{"id":"b1","name":"Beta","color":"#112233","unread":true,"running":true}],"badge":2,"notifications":true,"tray":true,"show_badge":true})"}});
  h.fail();
  h.platform.visible = false;
  h.event(ShellEvent{shell_event::OpenBot{"b1", ""}});
  EXPECT_TRUE(h.platform.visible);  // a notification's click shows the window
  EXPECT_EQ(h.platform.tray_title, tray_title(2));
  h.event(ShellEvent{shell_event::Menu{"quit"}});
  EXPECT_EQ(h.platform.exit_status, 0);
}

TEST(Recovery, ServerErrorsAreOutagesThatNameTheStatusAndAreTriedAgain) {
  for (int status : {500, 502, 503, 504, 408, 429}) {
    SCOPED_TRACE(status);
    Harness h;
    h.answered_with(status);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
    EXPECT_NE(h.platform.own_page.find("(" + std::to_string(status) + ")"), std::string::npos);
    EXPECT_FALSE(h.shell->recovery().app_page());
    h.own_committed();
    EXPECT_EQ(h.next_try(), h.now + 1s);
    h.at(h.now + 1s);
    EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  }
}

TEST(Recovery, ADeployDownThenErrorsThenUpComesBackByItself) {
  Harness h;
  h.commit();
  // The server goes down under a reload, answers 503 a while, then is the app again;
  // the status changes what the page says, not the waits.
  h.fail();
  h.own_committed();
  std::vector<std::string> shown;
  const std::vector<int> answers = {0, 0, 503, 503, 502, 503, 200};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    h.at(h.next_try());
    ASSERT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE})) << "try " << i;
    if (answers[i] == 200) {
      h.commit();
      break;
    }
    if (answers[i] == 0)
      h.fail();
    else
      h.answered_with(answers[i]);
    if (!h.take().empty()) {
      shown.push_back(h.platform.own_page);
      h.own_committed();
    }
  }
  EXPECT_TRUE(h.shell->recovery().app_page());
  // Refused, then 503, 502, 503 again: each change of words shown once.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NE(shown[0].find("(503)"), std::string::npos);
  EXPECT_NE(shown[1].find("(502)"), std::string::npos);
  EXPECT_NE(shown[2].find("(503)"), std::string::npos);
  h.at(h.now + 60s);
  EXPECT_EQ(h.loads(), std::vector<std::string>{});
}

TEST(Recovery, ACrashReloadThatMeetsAServerErrorGoesOnTryingTheSameAddress) {
  Harness h;
  h.commit();
  h.ended();
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  h.answered_with(503);
  EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
  h.own_committed();
  for (int i = 0; i < 4; ++i) {
    h.at(h.next_try());
    // The address the page had: what the app keeps under it (a draft) is there when it is back.
    EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
    h.answered_with(503);
  }
  h.at(h.next_try());
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  h.commit();
  EXPECT_TRUE(h.shell->recovery().app_page());
  // The tries were outages, not crashes: the next end of the process reloads at once.
  h.ended();
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
}

TEST(Recovery, ALoadOfTheAppThatDoesNotCommitWithinTheBoundIsStoppedAndFailed) {
  const std::string other = "https://other.test/";
  struct Case {
    const char* name;
    bool app_there;                        // an app document committed before
    std::vector<std::string> steps;        // at the start: "start URL", "commit", "finish", "own"
    std::chrono::milliseconds then;        // how long after the start the clock goes on
    bool stopped;
  };
  const Case cases[] = {
      {"the first load hangs", false, {std::string("start ") + PAGE}, 30000ms, true},
      {"just before the bound", false, {std::string("start ") + PAGE}, 29999ms, false},
      {"the page's own reload hangs", true, {std::string("start ") + PAGE}, 30000ms, true},
      {"it commits in time", false, {std::string("start ") + PAGE, "commit"}, 60000ms, false},
      {"it finishes", true, {std::string("start ") + PAGE, "finish"}, 60000ms, false},
      {"a newer load of the shell's page", false, {std::string("start ") + PAGE, "start vantel-shell://page/x"}, 60000ms, false},
      {"another address's load", true, {"start " + other}, 60000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.app_there) h.commit();
    const auto began = h.now;
    for (const auto& step : c.steps) {
      if (step.starts_with("start ")) h.started(step.substr(6));
      if (step == "commit") h.commit();
      if (step == "finish") h.event(loop_event::PageFinished{});
    }
    h.take();
    h.at(began + c.then);
    // The tick's probes of an app page that is there are not what this is about.
    std::vector<std::string> done = h.take();
    std::erase(done, "probe");
    if (c.stopped) {
      EXPECT_EQ(done, (std::vector<std::string>{"stop_loading", "own_page"}));
      EXPECT_NE(h.platform.own_page.find("Der Server antwortet nicht"), std::string::npos);
      EXPECT_EQ(h.next_try(), h.now + 1s);
    } else {
      EXPECT_EQ(done, std::vector<std::string>{});
    }
  }
}

TEST(Recovery, AHangingTryIsStoppedAtTheBoundAndTheWaitsGoOn) {
  Harness h;
  h.started();
  h.at(h.now + LOAD_LIMIT);
  h.take();
  h.own_committed();
  h.at(h.next_try());
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  h.started();
  EXPECT_EQ(h.shell->recovery().deadline(), h.now + LOAD_LIMIT);
  h.at(h.now + LOAD_LIMIT);
  // The page shows this already: the load stops, the next try waits twice as long.
  EXPECT_EQ(h.take(), (std::vector<std::string>{"stop_loading"}));
  EXPECT_EQ(h.next_try(), h.now + 2s);
  // The stop comes back as a called-off load, which changes nothing.
  h.fail(PAGE, LoadFailure::Stopped);
  EXPECT_EQ(h.next_try(), h.now + 2s);
}

TEST(Recovery, AFirstLoadThatEndsOutsideTheServerIsAnOutage) {
  const std::string outside = "https://sso.test/login?next=app";
  Harness h;
  h.started(SERVER);
  h.fail(outside, LoadFailure::Stopped);
  EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
  EXPECT_NE(h.platform.own_page.find("https://sso.test/login?next=app"), std::string::npos);
  EXPECT_NE(h.platform.own_page.find(std::string("Adresse: ") + SERVER), std::string::npos);
  h.own_committed();
  h.at(h.next_try());
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + SERVER}));
  h.started(SERVER);
  h.commit();

  // With the app's page there, a navigation of the page that leaves is the page's own.
  h.started(std::string(SERVER) + "/logout");
  h.fail(outside, LoadFailure::Stopped);
  EXPECT_EQ(h.take(), std::vector<std::string>{});
  EXPECT_TRUE(h.shell->recovery().app_page());
  // Nor is an outside address's failure an outage when no load of the app was under way.
  Harness idle;
  idle.fail(outside, LoadFailure::Stopped);
  EXPECT_EQ(idle.take(), std::vector<std::string>{});
}

TEST(Recovery, ACertificateIsTriedOnlyOnTheUsersWordTheNetworkAndTheWindow) {
  Harness h;
  const auto untrusted = [&] { h.fail(PAGE, LoadFailure::Certificate); };
  untrusted();
  EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
  EXPECT_NE(h.platform.own_page.find("Zertifikat"), std::string::npos);
  EXPECT_NE(h.platform.own_page.find("app.test"), std::string::npos);
  h.own_committed();
  EXPECT_FALSE(h.shell->recovery().deadline().has_value());
  h.at(h.now + 10min);
  EXPECT_EQ(h.loads(), std::vector<std::string>{});

  const std::vector<std::function<void()>> asks = {
      [&] { h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"}); },
      [&] { h.event(loop_event::WindowShown{}); },
      [&] {
        h.event(loop_event::NetworkChanged{false});
        h.event(loop_event::NetworkChanged{true});
      },
  };
  for (std::size_t i = 0; i < asks.size(); ++i) {
    asks[i]();
    EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE})) << "ask " << i;
    untrusted();
    EXPECT_EQ(h.take(), std::vector<std::string>{}) << "ask " << i;  // the page says so already
    EXPECT_FALSE(h.shell->recovery().deadline().has_value()) << "ask " << i;
  }
  // A try called off schedules nothing either.
  h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
  h.fail(PAGE, LoadFailure::Stopped);
  EXPECT_FALSE(h.shell->recovery().deadline().has_value());
  // The server now refuses outright: an outage with the waits again.
  h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
  h.take();
  h.fail();
  EXPECT_EQ(h.take(), (std::vector<std::string>{"own_page"}));
  EXPECT_TRUE(h.shell->recovery().deadline().has_value());
}

TEST(Recovery, TheShellsPageThatComesBackByTheHistoryLoadsTheApp) {
  Harness h;
  h.fail();
  h.own_committed();
  h.at(h.next_try());
  h.commit();
  h.take();
  // Back: the shell's page is the top document again, and says an outage that is over.
  h.own_committed();
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  EXPECT_FALSE(h.shell->recovery().app_page());
  // While that load runs, nothing more; when it is called off, the button loads.
  h.own_committed();
  h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
  EXPECT_EQ(h.loads(), std::vector<std::string>{});
  h.fail(PAGE, LoadFailure::Stopped);
  h.event(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
  EXPECT_EQ(h.loads(), (std::vector<std::string>{std::string("load ") + PAGE}));
  h.commit();
  EXPECT_TRUE(h.shell->recovery().app_page());
}

TEST(OwnPage, OnlyItsOwnFewRequestsAreHeard) {
  struct Case {
    const char* message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"type":"drag_window"})", {"begin_move"}},
      {R"({"type":"minimize"})", {"minimize"}},
      {R"({"type":"toggle_maximize"})", {"maximize"}},
      {R"({"type":"title_double_click"})", {"maximize"}},
      {R"({"type":"close_window"})", {"minimize"}},  // no tray item here: minimized, not hidden
      {R"({"type":"quit"})", {"exit"}},
      // What the app's page may ask, the shell's page may not.
      {R"({"type":"notify","title":"T","body":"B","bot":"b"})", {}},
      {R"({"type":"relay","id":1,"job":"{}"})", {}},
      {R"({"type":"permission","id":1})", {}},
      {R"({"type":"state","bots":[],"badge":1,"notifications":true,"tray":false,"show_badge":true})", {}},
      {R"({"type":"update"})", {}},
      {R"({"type":"try_again","extra":1})", {}},
      {R"(["try_again"])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    h.platform.tray_fails = true;
    h.event(loop_event::Start{});
    h.platform.calls.clear();
    h.event(loop_event::OwnPageMessage{c.message});
    EXPECT_EQ(h.platform.calls, c.calls);
    EXPECT_TRUE(h.platform.scripts.empty());
  }
}

TEST(OwnPage, SaysWhatHappenedInTheLanguageAndShowsTheAddressAsText) {
  const std::string address = "https://app.test/a?b=<script>alert('x')</script>&c=\"d\"";
  struct Case {
    Outage outage;
    const char* detail;
    Language language;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {Outage::Unreachable, "", Language::German, {"Der Server ist nicht erreichbar", "Erneut versuchen", "Adresse"}},
      {Outage::Offline, "", Language::German, {"Dieser Computer ist offline"}},
      {Outage::Stopped, "", Language::German, {"Die App funktioniert nicht mehr"}},
      {Outage::ServerError, "503", Language::German, {"Der Server meldet einen Fehler (503)"}},
      {Outage::NoAnswer, "", Language::German, {"Der Server antwortet nicht"}},
      {Outage::Empty, "", Language::German, {"Der Server hat eine leere Seite geschickt"}},
      {Outage::LeftServer, "https://sso.test/login", Language::German,
       {"an eine andere Adresse weitergeleitet", "https://sso.test/login wurde im Browser"}},
      {Outage::Certificate, "app.test", Language::German,
       {"Dem Zertifikat des Servers wird nicht vertraut", "nicht mit app.test,"}},
      {Outage::Unreachable, "", Language::English, {"The server cannot be reached", "Try again", "Address", "lang=\"en\""}},
      {Outage::Offline, "", Language::English, {"This computer is offline"}},
      {Outage::Stopped, "", Language::English, {"The app stopped working"}},
      {Outage::ServerError, "502", Language::English, {"The server reports an error (502)"}},
      {Outage::NoAnswer, "", Language::English, {"The server does not answer"}},
      {Outage::Empty, "", Language::English, {"The server sent an empty page"}},
      {Outage::LeftServer, "https://sso.test/login", Language::English, {"https://sso.test/login was opened"}},
      {Outage::Certificate, "app.test", Language::English,
       {"The server's certificate is not trusted", "does not connect to app.test while"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words[0]));
    const std::string page = own_page_html(c.outage, address, c.detail, c.language);
    for (const char* word : c.words) EXPECT_NE(page.find(word), std::string::npos) << word;
    EXPECT_EQ(page.find(c.language == Language::German ? "Try again" : "Erneut versuchen"), std::string::npos);
    EXPECT_NE(page.find(own_page_headline(c.outage, c.detail, c.language)), std::string::npos);
    EXPECT_NE(page.find("https://app.test/a?b=&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;c=&quot;d&quot;"),
              std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("__"), std::string::npos);  // every mark filled in
    // Nothing from the network.
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  }
  // Marks inside the address and the detail stay as they are; the detail is text too.
  const std::string marked = own_page_html(Outage::LeftServer, "https://app.test/__DETAIL__", "https://x.test/<b>__HEADLINE__",
                                           Language::German);
  EXPECT_NE(marked.find("https://app.test/__DETAIL__"), std::string::npos);
  EXPECT_NE(marked.find("https://x.test/&lt;b&gt;__HEADLINE__"), std::string::npos);
}

TEST(ShellLanguage, TheFirstGermanOrEnglishOfTheUsersLanguagesElseGerman) {
  struct Case {
    std::vector<std::string> names;
    Language language;
  };
  const Case cases[] = {
      {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, Language::English},
      {{"en_GB.UTF-8", "en_GB", "en", "C"}, Language::English},
      {{"de_DE.UTF-8", "de_DE", "de", "C"}, Language::German},
      {{"de_AT.UTF-8@euro", "de_AT", "de", "C"}, Language::German},
      // LANGUAGE's order counts: the first of the two languages wins.
      {{"en_US", "de_DE", "C"}, Language::English},
      {{"de_CH", "en_US", "C"}, Language::German},
      // A language the shell has no words in is passed over.
      {{"fr_FR.UTF-8", "fr_FR", "fr", "en_US", "en", "C"}, Language::English},
      {{"fr_FR.UTF-8", "fr_FR", "fr", "C"}, Language::German},
      {{"C"}, Language::German},
      {{"POSIX"}, Language::German},
      {{}, Language::German},
      {{"en-US"}, Language::English},
      {{"eng"}, Language::German},  // not English's code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_language(c.names), c.language) << (c.names.empty() ? "(none)" : c.names[0]);
  }
}
