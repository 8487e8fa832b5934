#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "main/shell.h"
#include "update/manifest.h"
#include "update/target.h"

using namespace vantel;
using namespace std::chrono_literals;

namespace {

// Owns everything the shell works with. The shell is declared last, so it is destroyed before the
// platform, queue and clock value it was given. Its clock callback holds this object's address, so
// a harness must stay where it was built.
struct Harness {
  FakePlatform platform;
  Proxy proxy = std::make_shared<EventQueue>();
  // The shell reads its time from here through the callback, so tests jump over seconds without
  // sleeping.
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<update::UpdateOffer> installs;
  Services services;
  std::optional<Shell> shell;

  explicit Harness(Services s = {}) : services(std::move(s)) {
    // A test that brings its own installer keeps it. Otherwise offers are recorded and the start
    // is reported as successful.
    if (!services.start_install)
      services.start_install = [this](update::UpdateOffer o, auto, auto) {
        installs.push_back(o);
        return true;
      };
    services.download_page = "https://dl.test/";
    shell.emplace(platform, proxy, services, [this] { return now; });
  }
  void page(const std::string& text) { shell->handle_event(ShellEvent{shell_event::PageMessage{text}}); }
  void event(LoopEvent e) { shell->handle_event(e); }
  // Hands every queued ShellEvent to the shell, as the loop does.
  void drain() {
    while (auto e = proxy->take()) shell->handle_event(*e);
  }
};

// Only the version, the install flag and the state vary between tests; the other fields are fixed
// filler.
update::UpdateOffer offer(std::string version, bool install, std::string state = "available") {
  return {version, "https://dl.test/a.zip", "ab", install, state};
}

}  // namespace

TEST(Dispatch, RoutesEachMessageToItsOperation) {
  struct Case {
    const char* message;
    std::vector<std::string> calls;
    std::vector<std::string> scripts;
  };
  // The last rows are the quiet ones: an update with no offer, an unknown type, and a query
  // without the id its reply would need.
  const Case cases[] = {
      {R"({"type":"permission","id":5})", {"query_permission 5"}, {}},
      {R"({"type":"request_permission","id":6})", {"ask_permission 6"}, {}},
      {R"({"type":"notify","title":"T","body":"B","bot":"b1"})", {"notify T|B|b1"}, {}},
      {R"({"type":"drag_window"})", {"begin_move"}, {}},
      {R"({"type":"minimize"})", {"minimize"}, {}},
      {R"({"type":"toggle_maximize"})", {"maximize"}, {}},
      {R"({"type":"close_window"})", {"minimize"}, {}},  // no tray item: see ClosingTheWindow
      {R"({"type":"quit"})", {"exit"}, {}},
      {R"({"type":"update_state","id":2})", {}, {"window.ipc.reply([2,null])"}},
      {R"({"type":"window_state","id":3})", {},
       {R"(window.ipc.reply([3,{"focused":true,"fullscreen":false,"maximized":false}]))"}},
      {R"({"type":"update"})", {}, {}},   // no offer: nothing
      {R"({"type":"bogus","id":1})", {}, {}},
      {R"({"type":"window_state"})", {}, {}},
  };
  for (const auto& c : cases) {
    // A fresh harness for each row, because window state carries over: after the minimize row,
    // close_window would find the window already minimized and record nothing.
    Harness h;
    h.page(c.message);
    EXPECT_EQ(h.platform.calls, c.calls) << c.message;
    EXPECT_EQ(h.platform.scripts, c.scripts) << c.message;
  }
}

TEST(Dispatch, StateMessageIsKeptAndShownByTheTray) {
  Harness h;
  h.event(loop_event::Start{});
  // Each bot is an array read by position, beginning with its id, name and colour.
  h.page(R"({"type":"state","bots":[["a","A","#ff0000",true,false]],"badge":4,"notifications":false,"tray":true,"show_badge":true})");
  EXPECT_EQ(h.shell->state().menu_bar.badge, 4u);
  EXPECT_EQ(h.shell->state().menu_bar.bots.at(0).name, "A");
  EXPECT_EQ(h.platform.tray_title, "4");
  // The tray shows the bot (unread, red dot) and the switch off, as the page said.
  std::vector<std::string> shown;
  // Flattens an item to id, label and a mark if checked. A separator has neither id nor label and
  // becomes a lone bar.
  for (const auto& item : h.platform.tray_menu) shown.push_back(item.id + "|" + item.label + (item.checked ? "|x" : ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"open|Vantel \xc3\xb6" "ffnen", "|", "bot:a|A \xc2\xb7 neu", "|",
                                             "notifications|Mitteilungen", "settings|Einstellungen \xe2\x80\xa6", "|",
                                             "quit|Vantel beenden"}));
  // The offset below assumes 32 pixels to a row, so a different width has to stop the test here.
  ASSERT_EQ(h.platform.tray_menu.at(2).image.width, 32u);
  // Row 15, column 15 at four bytes a pixel: (15 * 32 + 15) * 4 = 1980. The four bytes from there
  // are red, green, blue and alpha.
  const std::uint8_t* centre = &h.platform.tray_menu.at(2).image.pixels.at((15 * 32 + 15) * 4);
  EXPECT_EQ(std::vector<int>(centre, centre + 4), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(h.platform.badges, (std::vector<notify::Badge>{{4, true}}));
}

TEST(Dispatch, DownloadAndReplyEventsEvaluateScripts) {
  Harness h;
  // The reply value is plain text, and the shell quotes and escapes it on the way into the script.
  h.event(ShellEvent{shell_event::Reply{"say \"hi\" \\ there", 12}});
  h.event(ShellEvent{shell_event::Download{"https://app.test/api/files/1"}});
  ASSERT_EQ(h.platform.scripts.size(), 2u);
  EXPECT_EQ(h.platform.scripts[0], R"(window.ipc.reply([12,"say \"hi\" \\ there"]))");
  EXPECT_NE(h.platform.scripts[1].find(R"(a.href = "https://app.test/api/files/1";)"), std::string::npos);
}

TEST(Dispatch, AFailedDownloadIsToldOnStandardErrorAndTheDesktop) {
  Harness h;
  testing::internal::CaptureStderr();
  h.event(ShellEvent{shell_event::DownloadFailed{"a\nb.txt", "/home/u/Downloads", download::FailureCause::ReadOnly}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vantel: the download of \"a\\nb.txt\" into \"/home/u/Downloads\" failed: the folder is read-only\n");
  const download::FailureNotice notice = download::failure_notice("a\nb.txt", download::FailureCause::ReadOnly);
  EXPECT_EQ(h.platform.calls, std::vector<std::string>{"notice " + notice.title + "|" + notice.body});
}

TEST(Dispatch, QuitStandsForTheRestOfThePass) {
  Harness h;
  h.page(R"({"type":"quit"})");
  // Taken after the quit, so that the events below can be shown to schedule no further wake-up.
  const auto wakeups = h.platform.wakeups.size();
  h.event(loop_event::Resized{});
  h.event(ShellEvent{shell_event::Reply{"x", 1}});
  h.page(R"({"type":"quit"})");
  EXPECT_EQ(h.platform.exit_status, 0);
  EXPECT_EQ(h.platform.wakeups.size(), wakeups);
  EXPECT_TRUE(h.platform.scripts.empty());
  EXPECT_EQ(std::count(h.platform.calls.begin(), h.platform.calls.end(), "exit"), 1);
}

TEST(Tick, ReachesOnlyAHiddenPageAndMovesOnlyWhenDue) {
  Harness h;
  const auto tick = std::string(R"(window.ipc.event(["vantel:tick",null]))");
  const auto start = h.now;
  h.event(loop_event::Start{});
  EXPECT_EQ(h.platform.wakeups.back(), start + 15s);

  // Other events in between neither move the deadline nor tick.
  h.now += 5s;
  h.event(loop_event::Resized{});
  EXPECT_EQ(h.platform.wakeups.back(), start + 15s);

  // An early wake-up leaves the deadline where it is.
  h.now = start + 14s;
  h.event(loop_event::WakeUp{});
  EXPECT_EQ(h.platform.wakeups.back(), start + 15s);

  // Visible window: the wake-up moves the deadline but sends nothing. (Each tick also
  // probes the page's web process, whose answer ends the wait for it.)
  h.platform.scripts.clear();
  h.now = start + 15s;
  h.event(loop_event::WakeUp{});
  h.event(loop_event::PageAnswered{});
  EXPECT_EQ(h.platform.wakeups.back(), start + 30s);
  EXPECT_TRUE(h.platform.scripts.empty());

  // Hidden: a late wake-up ticks and shifts later ticks.
  h.platform.visible = false;
  h.now = start + 33s;
  h.event(loop_event::WakeUp{});
  h.event(loop_event::PageAnswered{});
  EXPECT_EQ(h.platform.wakeups.back(), start + 48s);
  EXPECT_EQ(h.platform.scripts, std::vector<std::string>{tick});
}

TEST(Tick, OutOfSightIsHiddenOrMinimizedByTheReportOrTheRequest) {
  struct Case {
    WindowSight window;
    bool out;
  };
  // visible, minimized (reported), reported at all, minimize asked for
  const Case cases[] = {
      {{true, false, true, false}, false},
      {{false, false, true, false}, true},
      {{true, true, true, false}, true},
      // Where the desktop reports the state, the report decides over the request.
      {{true, false, true, true}, false},
      {{true, false, false, false}, false},
      {{true, false, false, true}, true},
      {{false, false, false, false}, true},
      {{true, true, false, false}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out_of_sight(c.window), c.out) << c.window.visible << c.window.minimized << c.window.minimized_reported
                                             << c.window.minimize_requested;
}

TEST(Tick, AMinimizedWindowTicksWhetherOrNotTheDesktopSaysSo) {
  const auto tick = std::string(R"(window.ipc.event(["vantel:tick",null]))");
  struct Case {
    const char* what;
    bool reported;                    // X11 reports the minimized state, Wayland does not
    std::function<void(Harness&)> undo;  // how the window comes back into sight
  };
  const Case cases[] = {
      {"X11, restored by the window manager", true, [](Harness& h) { h.platform.minimized = false; }},
      {"X11, shown again", true, [](Harness& h) { h.event(loop_event::Reopen{}); }},
      {"Wayland, focused again", false, [](Harness& h) { h.event(loop_event::FocusChanged{true}); }},
      // The shell's own request to show it is no sign that the desktop did: it may have
      // refused to raise the window without a token. The focus that follows is.
      {"Wayland, shown again and focused", false,
       [](Harness& h) {
         h.event(ShellEvent{shell_event::Menu{"open"}});
         h.platform.scripts.clear();
         h.now += 15s;
         h.event(loop_event::WakeUp{});
         EXPECT_EQ(h.platform.scripts, std::vector<std::string>{R"(window.ipc.event(["vantel:tick",null]))"})
             << "a show the desktop has not granted";
         h.event(loop_event::FocusChanged{true});
       }},
  };
  for (const auto& c : cases) {
    for (const char* how : {R"({"type":"minimize"})", R"({"type":"close_window"})"}) {
      Harness h;
      h.platform.reports_minimized = c.reported;
      h.platform.tray_host = false;  // closing minimizes
      h.event(loop_event::Start{});
      auto wake = [&] {
        h.platform.scripts.clear();
        h.now += 15s;
        h.event(loop_event::WakeUp{});
        return h.platform.scripts == std::vector<std::string>{tick};
      };
      EXPECT_FALSE(wake()) << c.what;
      h.page(how);
      ASSERT_EQ(h.platform.calls.back(), "minimize") << c.what;
      EXPECT_EQ(h.platform.minimized, c.reported) << c.what;
      h.event(loop_event::FocusChanged{false});
      EXPECT_TRUE(wake()) << c.what << " " << how;
      EXPECT_TRUE(wake()) << c.what << " " << how;
      c.undo(h);
      EXPECT_FALSE(wake()) << c.what << " " << how;
    }
  }

  // Where the desktop reports the state, its word counts: a minimize it did not grant
  // (no window manager) leaves a window in sight.
  Harness h;
  h.event(loop_event::Start{});
  h.page(R"({"type":"minimize"})");
  h.platform.minimized = false;
  h.platform.scripts.clear();
  h.now += 15s;
  h.event(loop_event::WakeUp{});
  EXPECT_TRUE(h.platform.scripts.empty());
}

TEST(WindowState, RefreshSendsOnlyChangesAndRequestsDoNotCount) {
  Harness h;
  const std::string focused = R"({"focused":true,"fullscreen":false,"maximized":false})";
  const std::string blurred = R"({"focused":false,"fullscreen":false,"maximized":false})";
  auto event_for = [](const std::string& s) {
    return R"(window.ipc.event(["vantel:window",)" + s + "])";
  };
  h.page(R"({"type":"window_state","id":1})");
  h.page(R"({"type":"window_state","id":2})");
  // Answering a request leaves the remembered state empty. If replies were remembered, the first
  // focus event below would look unchanged and the page would miss it.
  EXPECT_EQ(h.shell->state().last_window_state, "");
  h.event(loop_event::FocusChanged{true});  // first report always sends
  h.event(loop_event::FocusChanged{true});
  h.event(loop_event::FocusChanged{false});
  h.event(loop_event::FocusChanged{false});
  // The focus comes with its event, but the maximized flag is read from the platform, so it shows
  // up at the next resize. In all, six events produce three scripts.
  h.platform.maximized = true;
  h.event(loop_event::Resized{});
  h.event(loop_event::Resized{});
  const std::vector<std::string> want = {
      "window.ipc.reply([1," + focused + "])", "window.ipc.reply([2," + focused + "])",
      event_for(focused), event_for(blurred),
      event_for(R"({"focused":false,"fullscreen":false,"maximized":true})")};
  EXPECT_EQ(h.platform.scripts, want);
}

TEST(WindowControls, DoubleClickFollowsTheSetting) {
  struct Case {
    const char* setting;
    DoubleClickAction action;
  };
  // Case is ignored but the whole text must match: a trailing space or a leading non-ASCII letter
  // makes it an unknown setting, and those fall back to toggling.
  const Case cases[] = {
      {"minimize", DoubleClickAction::Minimize},   {"MiniMize", DoubleClickAction::Minimize},
      {"none", DoubleClickAction::Nothing},        {"NONE", DoubleClickAction::Nothing},
      {"menu", DoubleClickAction::Nothing},        {"lower", DoubleClickAction::Nothing},
      {"", DoubleClickAction::ToggleMaximize},     {"toggle-maximize", DoubleClickAction::ToggleMaximize},
      {"Maximize", DoubleClickAction::ToggleMaximize}, {"Fill", DoubleClickAction::ToggleMaximize},
      {"minimize ", DoubleClickAction::ToggleMaximize}, {"\xc3\x84none", DoubleClickAction::ToggleMaximize},
  };
  for (const auto& c : cases) EXPECT_EQ(double_click_action(c.setting), c.action) << c.setting;

  // One harness serves all five clicks, so each one meets the window as the last left it.
  Harness h;
  h.platform.double_click = "Minimize";
  h.page(R"({"type":"title_double_click"})");
  h.page(R"({"type":"title_double_click"})");  // already minimized: nothing more
  // The setting is looked up at each double click, so a change takes effect at once. The two
  // toggles then maximize and restore in turn.
  h.platform.double_click = "";
  h.page(R"({"type":"title_double_click"})");
  h.page(R"({"type":"title_double_click"})");
  h.platform.double_click = "lower";
  h.page(R"({"type":"title_double_click"})");
  EXPECT_EQ(h.platform.calls, (std::vector<std::string>{"minimize", "maximize", "unmaximize"}));
}

TEST(WindowControls, ClosingHidesOnlyWhereTheTrayCanBringTheWindowBack) {
  struct Case {
    const char* what;
    bool tray_host;    // a panel shows tray items
    bool tray_fails;   // the item cannot be made
    bool page_tray;    // the page's state keeps the item
    std::vector<std::string> calls;
  };
  // Hiding needs all three conditions together. Each later row breaks one of them and must fall
  // back to minimizing, which leaves the user a way back to the window.
  const Case cases[] = {
      {"item shown", true, false, true, {"hide"}},
      {"no panel", false, false, true, {"minimize"}},
      {"item cannot be made", true, true, true, {"minimize"}},
      {"page turned the item off", true, false, false, {"minimize"}},
  };
  const std::string state_with_tray =
      R"({"type":"state","bots":[],"badge":0,"notifications":true,"show_badge":true,"tray":)";
  for (const auto& c : cases) {
    // The page's own close button and the window manager's request must lead to the same result.
    for (const bool from_page : {false, true}) {
      Harness h;
      h.platform.tray_host = c.tray_host;
      h.platform.tray_fails = c.tray_fails;
      h.event(loop_event::Start{});
      h.page(state_with_tray + (c.page_tray ? "true}" : "false}"));
      // Drops whatever the set-up recorded, so that only the close itself is compared.
      h.platform.calls.clear();
      if (from_page)
        h.page(R"({"type":"close_window"})");
      else
        h.event(loop_event::CloseRequested{});
      EXPECT_EQ(h.platform.calls, c.calls) << c.what << (from_page ? " (page)" : " (window manager)");
      // Already minimized: a second close does nothing more.
      h.platform.calls.clear();
      h.event(loop_event::CloseRequested{});
      // Only the minimizing rows are checked for the second close; nothing is asserted about
      // closing a window that is already hidden.
      if (c.calls.front() == "minimize") {
        EXPECT_EQ(h.platform.calls, std::vector<std::string>{}) << c.what;
      }
    }
  }
}

TEST(WindowControls, ShowWindowRestoresAndActivates) {
  Harness h;
  h.event(loop_event::Start{});  // the tray item, shown by a panel: closing hides
  h.platform.calls.clear();
  // Hidden and minimized at once, so both steps are needed, and showing comes before restoring and
  // activating.
  h.platform.visible = false;
  h.platform.minimized = true;
  h.event(loop_event::Reopen{});
  EXPECT_EQ(h.platform.calls, (std::vector<std::string>{"show", "restore", "activate"}));
  h.platform.calls.clear();
  h.event(loop_event::CloseRequested{});
  // No restore this time, since the window was hidden but not minimized. The settings event
  // follows once the window is up.
  h.event(ShellEvent{shell_event::Menu{"settings"}});
  EXPECT_EQ(h.platform.calls, (std::vector<std::string>{"hide", "show", "activate"}));
  EXPECT_EQ(h.platform.scripts.back(),
            R"(window.ipc.event(["vantel:open-settings",null]))");
  // The quote in the bot id checks that ids are escaped before they enter the script.
  h.event(ShellEvent{shell_event::OpenBot{"b\"1", ""}});
  EXPECT_EQ(h.platform.scripts.back(),
            R"(window.ipc.event(["vantel:open-bot","b\"1"]))");
}

TEST(WindowControls, TheDesktopsActivationTokenGoesWithItsRequestOnly) {
  Harness h;
  using V = std::vector<std::string>;
  // A panel shows the tray item, so closing hides the window.
  h.platform.tray_host = true;
  h.page(R"({"type":"state","bots":[],"badge":0,"notifications":true,"tray":true,"show_badge":true})");
  h.platform.calls.clear();
  h.platform.minimized = true;
  h.event(loop_event::Reopen{"launcher-token"});
  EXPECT_EQ(h.platform.calls, (V{"show", "restore", "activate launcher-token"}));
  h.platform.calls.clear();
  h.event(loop_event::CloseRequested{});
  h.event(ShellEvent{shell_event::OpenBot{"b2", "server-token"}});
  EXPECT_EQ(h.platform.calls, (V{"hide", "show", "activate server-token"}));
  EXPECT_EQ(h.platform.scripts.back(),
            R"(window.ipc.event(["vantel:open-bot","b2"]))");
  // A token is the request's own: the next requests without one carry none.
  h.platform.calls.clear();
  h.event(ShellEvent{shell_event::Menu{"open"}});
  h.event(loop_event::Reopen{});
  h.event(ShellEvent{shell_event::OpenBot{"b3", ""}});
  EXPECT_EQ(h.platform.calls, (V{"show", "activate", "show", "activate", "show", "activate"}));

  // The tray's entries that bring the window up take the token the panel gave the click;
  // the others leave the window where it is.
  struct Case {
    const char* id;
    V calls;
  };
  for (const Case& c : {Case{"open", {"show", "activate tray-token"}}, Case{"settings", {"show", "activate tray-token"}},
                        Case{"bot:b4", {"show", "activate tray-token"}}, Case{"notifications", {}}}) {
    h.platform.calls.clear();
    h.event(ShellEvent{shell_event::Menu{c.id, "tray-token"}});
    EXPECT_EQ(h.platform.calls, c.calls) << c.id;
  }
  EXPECT_EQ(h.platform.scripts.back(), R"(window.ipc.event(["vantel:notifications",false]))");
}

TEST(WindowControls, SizesFitTheWorkArea) {
  struct Case {
    WindowSize work_area;
    WindowSizes want;
  };
  const Case cases[] = {
      {{1600, 1000}, {{1280, 820}, {720, 560}}},
      {{1280, 820}, {{1280, 820}, {720, 560}}},
      // A laptop's 1366x768 less a panel; 2560x1440 at a scale of 2.
      {{1366, 741}, {{1280, 741}, {720, 560}}},
      {{1280, 720}, {{1280, 720}, {720, 560}}},
      // Smaller than the least size: the window is the work area, and may not be made smaller than it.
      {{800, 500}, {{800, 500}, {720, 500}}},
      {{640, 400}, {{640, 400}, {640, 400}}},
      // The display does not say.
      {{0, 0}, {{1280, 820}, {720, 560}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fit_window_sizes(c.work_area), c.want) << c.work_area.width << "x" << c.work_area.height;
}

TEST(WindowControls, FrameButtonsFollowTheLayout) {
  using V = std::vector<std::string>;
  // No layout at all gives the three usual buttons on the right. That differs from the empty
  // layout at the end, which asks for none.
  EXPECT_EQ(frame_buttons(std::nullopt), (FrameButtons{{}, V{"minimize", "maximize", "close"}}));
  EXPECT_EQ(frame_buttons("appmenu:close"), (FrameButtons{{}, V{"close"}}));
  EXPECT_EQ(frame_buttons("close,minimize:"), (FrameButtons{V{"close", "minimize"}, {}}));
  // The colon parts left from right and the order within a side is kept. Names that are not window
  // buttons, such as icon and spacer, are dropped.
  EXPECT_EQ(frame_buttons("icon:minimize,spacer,maximize,close"), (FrameButtons{{}, V{"minimize", "maximize", "close"}}));
  EXPECT_EQ(frame_buttons(""), (FrameButtons{{}, {}}));
}

TEST(UpdateOffers, MainThreadRulesAsThePageSeesThem) {
  Harness h;
  auto update_event = [](const update::UpdateOffer& o) { return ShellEvent{shell_event::Update{o}}; };
  const std::string ev = R"(window.ipc.event(["vantel:update",)";

  h.event(update_event(offer("0.8.0", true)));
  EXPECT_EQ(h.platform.scripts.back(), ev + R"x({"version":"0.8.0","install":true,"state":"available"}]))x");
  // The stored offer answers the query, with the same JSON the event carried.
  h.page(R"({"type":"update_state","id":4})");
  EXPECT_EQ(h.platform.scripts.back(),
            R"(window.ipc.reply([4,{"version":"0.8.0","install":true,"state":"available"}]))");

  // Two update messages start exactly one install.
  h.page(R"({"type":"update"})");
  // The first message has already moved the offer to installing, and that state keeps this one
  // from starting a second install.
  h.page(R"({"type":"update"})");
  ASSERT_EQ(h.installs.size(), 1u);
  // The installer receives the offer after the state change, not as it first arrived.
  EXPECT_EQ(h.installs[0].state, "installing");
  EXPECT_EQ(h.platform.scripts.back(), ev + R"x({"version":"0.8.0","install":true,"state":"installing"}]))x");

  // An "available" offer while installing is dropped.
  const auto n = h.platform.scripts.size();
  // Letting this through would set the state back to available, and the next update message would
  // start a second install beside the running one.
  h.event(update_event(offer("0.8.0", true)));
  EXPECT_EQ(h.platform.scripts.size(), n);
  EXPECT_EQ(h.shell->state().offer->state, "installing");

  // A failed install comes back; a new update message may start again.
  h.event(update_event(offer("0.8.0", true, "failed")));
  EXPECT_EQ(h.platform.scripts.back(), ev + R"x({"version":"0.8.0","install":true,"state":"failed"}]))x");
  h.page(R"({"type":"update"})");
  EXPECT_EQ(h.installs.size(), 2u);
}

TEST(UpdateOffers, NoInstallTargetOpensTheDownloadPage) {
  Harness h;
  h.event(ShellEvent{shell_event::Update{offer("0.9", false)}});
  const auto n = h.platform.scripts.size();
  h.page(R"({"type":"update"})");
  // The address is the general download page from the services, not the archive address inside the
  // offer.
  EXPECT_EQ(h.platform.opened_urls, std::vector<std::string>{"https://dl.test/"});
  EXPECT_EQ(h.platform.scripts.size(), n);
  EXPECT_TRUE(h.installs.empty());
  // The offer stays available with no event sent, so the page can ask again.
  EXPECT_EQ(h.shell->state().offer->state, "available");
}

TEST(UpdateOffers, InstallThreadResultsArriveThroughTheQueue) {
  Services s;
  // Reports the failure before it even returns, the earliest moment a result can come.
  s.start_install = [](update::UpdateOffer o, std::function<bool(update::UpdateOffer)> post_failed, auto) {
    o.state = "failed";
    return post_failed(o);
  };
  Harness h(s);
  h.event(ShellEvent{shell_event::Update{offer("1.0", true)}});
  h.page(R"({"type":"update"})");
  // The failure waits in the queue until now, so it is applied after the shell has finished
  // handling the update message.
  h.drain();
  EXPECT_EQ(h.shell->state().offer->state, "failed");
}

// The install way of the offers the check makes, from what the program finds about
// itself, down to what accepting one does in the shell.
TEST(UpdateOffers, TheInstallWayDecidesWhatAcceptingDoes) {
  struct Case {
    update::InstallFacts facts;
    bool install;  // the offer's flag, and: accepting starts the install, else opens the page
  };
  const Case cases[] = {
      {{false, true, true, true}, true},    // the package, with PackageKit on the bus
      {{false, true, false, true}, false},  // the package, no PackageKit
      {{false, true, true, false}, false},  // a package without a repository
      {{false, false, true, true}, false},  // a build folder's program
      {{false, false, false, true}, false},
      {{true, false, false, true}, true},   // a bundle
  };
  for (const auto& c : cases) {
    Services s;
    s.manifest_address = [] { return std::string("https://dl.test/desktop-linux.json"); };
    s.start_update_check = [facts = c.facts](std::string, std::function<bool(update::UpdateOffer)> post) {
      auto offer = update::offer_from_manifest(R"({"version":"0.9.0","url":"https://dl.test/v.deb","sha256":"AB"})",
                                               "0.7.2", [&] { return update::install_way(facts) != update::InstallWay::None; });
      return offer && post(*offer);
    };
    Harness h(s);
    h.event(loop_event::Start{});
    h.drain();
    const std::string flag = c.install ? "true" : "false";
    EXPECT_EQ(h.platform.scripts.back(),
              R"(window.ipc.event(["vantel:update",{"version":"0.9.0","install":)" + flag + R"(,"state":"available"}]))");
    h.page(R"({"type":"update"})");
    EXPECT_EQ(h.installs.size(), c.install ? 1u : 0u);
    EXPECT_EQ(h.platform.opened_urls, c.install ? std::vector<std::string>{} : std::vector<std::string>{"https://dl.test/"});
  }
}

// A package update ends the shell, which leaves the program to start again with the window
// as it was; the bundle's install leaves that to its swap script.
TEST(UpdateOffers, APackageUpdateRelaunchesWithTheWindowAsItWas) {
  for (const bool relaunch : {true, false}) {
    for (const bool visible : {true, false}) {
      std::vector<bool> relaunched;
      Services s;
      s.start_install = [relaunch](update::UpdateOffer, auto, std::function<bool(bool)> post_quit) {
        return post_quit(relaunch);
      };
      s.relaunch = [&](bool hidden) { relaunched.push_back(hidden); };
      Harness h(s);
      h.platform.visible = visible;
      h.event(ShellEvent{shell_event::Update{offer("1.0", true)}});
      h.page(R"({"type":"update"})");
      EXPECT_TRUE(relaunched.empty());  // not before the loop takes the quit
      h.drain();
      EXPECT_EQ(h.platform.exit_status, 0);
      EXPECT_EQ(relaunched, relaunch ? std::vector<bool>{!visible} : std::vector<bool>{})
          << "relaunch " << relaunch << " visible " << visible;
    }
  }
}

TEST(RelayThreads, RepliesComeBackInTheOrderTheJobsFinish) {
  std::mutex m;
  std::condition_variable cv;
  bool release_first = false;
  Services s;
  s.run_relay_job = [&](std::string job, Clock::time_point) {
    if (job == "slow") {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release_first; });
    }
    return "result of " + job;
  };
  s.probe_bridge = [] { return std::string("false"); };
  Harness h(s);
  h.page(R"({"type":"relay","id":1,"job":"slow"})");
  h.page(R"({"type":"relay","id":2,"job":"fast"})");
  h.page(R"({"type":"relay_probe","id":3})");
  auto next_reply = [&] {
    for (;;) {
      if (auto e = h.proxy->take()) return std::get<shell_event::Reply>(*e);
      std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<std::uint64_t> order;
  std::vector<std::string> values;
  for (int i = 0; i < 2; ++i) {
    auto r = next_reply();
    order.push_back(r.id);
    values.push_back(r.value);
  }
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  auto last = next_reply();
  EXPECT_EQ(last.id, 1u);
  EXPECT_EQ(last.value, "result of slow");
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3}));
  h.shell->handle_event(ShellEvent{last});
  EXPECT_EQ(h.platform.scripts.back(), R"(window.ipc.reply([1,"result of slow"]))");
}

// Relay services whose jobs and probes block until their gates open, counting what runs.
struct HeldRelay {
  std::mutex m;
  std::condition_variable cv;
  bool jobs_open = false;
  bool probes_open = true;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> probes{0};
  std::set<std::thread::id> threads;
  std::map<std::string, Clock::time_point> asked;

  Services services() {
    Services s;
    s.run_relay_job = [this](std::string job, Clock::time_point when) {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::unique_lock lock(m);
      threads.insert(std::this_thread::get_id());
      asked[job] = when;
      cv.wait(lock, [&] { return jobs_open; });
      --running;
      return "result of " + job;
    };
    s.probe_bridge = [this] {
      ++probes;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return probes_open; });
      return std::string("true");
    };
    return s;
  }
  void open_jobs() {
    {
      std::lock_guard lock(m);
      jobs_open = true;
    }
    cv.notify_all();
  }
  void open_probes() {
    {
      std::lock_guard lock(m);
      probes_open = true;
    }
    cv.notify_all();
  }
  // Opens both gates when it goes: declared after the harness, it lets the shell's
  // workers end even when a test stops early.
  struct Release {
    HeldRelay& relay;
    ~Release() {
      relay.open_jobs();
      relay.open_probes();
    }
  };
  bool wait_running(int n) {
    const auto deadline = Clock::now() + 30s;
    while (running.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return running.load() == n;
  }
};

// A job's text that names its number ("j7"). (Built by appending: GCC 12 at -O3 takes
// "j" + std::to_string(i) for an overlapping copy and warns.)
std::string job_named(std::size_t i) {
  std::string name = "j";
  name.append(std::to_string(i));
  return name;
}

std::string relay_message(std::uint64_t id, std::string_view job) {
  return R"({"type":"relay","id":)" + std::to_string(id) + R"(,"job":")" + std::string(job) + R"("})";
}
std::string probe_message(std::uint64_t id) { return R"({"type":"relay_probe","id":)" + std::to_string(id) + "}"; }

// The replies posted by the workers, until `n` have come or the time is up.
std::map<std::uint64_t, std::string> take_replies(Harness& h, std::size_t n) {
  std::map<std::uint64_t, std::string> got;
  const auto deadline = Clock::now() + 60s;
  while (got.size() < n && Clock::now() < deadline) {
    if (auto e = h.proxy->take()) {
      auto& r = std::get<shell_event::Reply>(*e);
      got.emplace(r.id, r.value);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return got;
}

TEST(RelayQueue, AFloodWaitsForBoundedThreadsAndWhatDoesNotFitIsBusyAtOnce) {
  // Held jobs fill the threads and the queue; each job past them answers "busy" there
  // and then, and nothing of it is held. Without the bound every request would wait,
  // holding its text, however many the page sends.
  constexpr std::size_t EXTRA = 500;
  constexpr std::size_t TAKEN = RELAY_THREADS + RELAY_QUEUE_JOBS;
  HeldRelay relay;
  Harness h(relay.services());
  HeldRelay::Release release{relay};
  for (std::size_t i = 0; i < TAKEN + EXTRA; ++i) h.page(relay_message(i, job_named(i)));
  ASSERT_TRUE(relay.wait_running(static_cast<int>(RELAY_THREADS)));
  ASSERT_EQ(h.platform.scripts.size(), EXTRA);
  for (std::size_t i = 0; i < EXTRA; ++i)
    EXPECT_EQ(h.platform.scripts[i],
              "window.ipc.reply([" + std::to_string(TAKEN + i) + R"(,"{\"error\":\"busy\",\"replies\":[]}"]))");
  relay.open_jobs();
  const auto replies = take_replies(h, TAKEN);
  ASSERT_EQ(replies.size(), TAKEN);  // every job taken is answered once, none lost in the queue
  for (const auto& [id, value] : replies) {
    EXPECT_LT(id, TAKEN);
    EXPECT_EQ(value, "result of j" + std::to_string(id));
  }
  EXPECT_EQ(relay.most.load(), static_cast<int>(RELAY_THREADS));
  std::lock_guard lock(relay.m);
  EXPECT_EQ(relay.threads.size(), RELAY_THREADS);
}

TEST(RelayQueue, AJobTextBeyondTheLongestJobIsRefusedUnheld) {
  HeldRelay relay;
  relay.jobs_open = true;
  Harness h(relay.services());
  HeldRelay::Release release{relay};
  h.page(relay_message(1, std::string(relay::MAX_JOB_TEXT + 1, 'x')));
  ASSERT_EQ(h.platform.scripts.size(), 1u);
  EXPECT_EQ(h.platform.scripts[0], R"(window.ipc.reply([1,"{\"error\":\"job\",\"replies\":[]}"]))");
  EXPECT_EQ(relay.running.load(), 0);
  EXPECT_FALSE(h.proxy->take());
}

TEST(RelayQueue, AJobsDeadlineRunsFromWhenThePageAsked) {
  // The time a job is asked for goes with it, however long it then waits for a thread.
  HeldRelay relay;
  Harness h(relay.services());
  HeldRelay::Release release{relay};
  const Clock::time_point first = h.now;
  for (std::size_t i = 0; i <= RELAY_THREADS; ++i) h.page(relay_message(i, job_named(i)));
  ASSERT_TRUE(relay.wait_running(static_cast<int>(RELAY_THREADS)));
  h.now += 30s;
  h.page(relay_message(100, "late"));
  relay.open_jobs();
  ASSERT_EQ(take_replies(h, RELAY_THREADS + 2).size(), RELAY_THREADS + 2);
  std::lock_guard lock(relay.m);
  EXPECT_EQ(relay.asked.at(job_named(RELAY_THREADS)), first);  // it waited, and ran later
  EXPECT_EQ(relay.asked.at("late"), first + 30s);
}

TEST(RelayProbes, NeverWaitBehindJobsAndShareTheAttemptUnderWay) {
  HeldRelay relay;
  relay.probes_open = false;
  Harness h(relay.services());
  HeldRelay::Release release{relay};
  for (std::size_t i = 0; i < RELAY_THREADS + RELAY_QUEUE_JOBS; ++i) h.page(relay_message(i, "j"));
  ASSERT_TRUE(relay.wait_running(static_cast<int>(RELAY_THREADS)));
  // Every thread is held and the queue is full; probes still run, and those asked while
  // one is under way share its answer instead of queueing attempts of their own.
  for (std::uint64_t id = 1000; id < 1000 + 5000; ++id) h.page(probe_message(id));
  const auto deadline = Clock::now() + 30s;
  while (relay.probes.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(relay.probes.load(), 1);
  relay.open_probes();
  const auto answered = take_replies(h, 5000);
  ASSERT_EQ(answered.size(), 5000u);
  for (const auto& [id, value] : answered) {
    EXPECT_GE(id, 1000u);
    EXPECT_EQ(value, "true");
  }
  EXPECT_EQ(relay.probes.load(), 1);
  EXPECT_EQ(relay.running.load(), static_cast<int>(RELAY_THREADS));  // the jobs are still held
  // A probe after the attempt ended makes an attempt of its own.
  h.page(probe_message(9000));
  const auto later = take_replies(h, 1);
  EXPECT_EQ(later.count(9000), 1u);
  EXPECT_EQ(relay.probes.load(), 2);
  relay.open_jobs();
  EXPECT_EQ(take_replies(h, RELAY_THREADS + RELAY_QUEUE_JOBS).size(), RELAY_THREADS + RELAY_QUEUE_JOBS);
}
