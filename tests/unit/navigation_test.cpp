#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/navigation.h"

using namespace vantel;

namespace {

const ShellConfig CONFIG{"https://app.test/chat", false};

const char* name(LoadAction a) {
  switch (a) {
    case LoadAction::Allow: return "Allow";
    case LoadAction::Block: return "Block";
    case LoadAction::OpenOutside: return "OpenOutside";
    case LoadAction::AskDownload: return "AskDownload";
    case LoadAction::Download: return "Download";
    case LoadAction::TryAgain: return "TryAgain";
  }
  return "?";
}

}  // namespace

TEST(DecideLoad, EachStageAndFrame) {
  using S = LoadStage;
  using F = FrameKind;
  using A = LoadAction;
  struct Case {
    const char* url;
    S stage;
    F frame;
    A want;
    bool download_asked = false;
    bool handed_off = false;
    bool desktop_handles = false;
    bool own_page = false;
  };
  const Case cases[] = {
      // Before any request. File links become the page's download, at any frame.
      {"https://app.test/chat/api/files/12", S::Start, F::Unknown, A::AskDownload},
      {"https://app.test/chat/api/files/", S::Start, F::Top, A::AskDownload},
      {"https://app.test/chat/api/files/12", S::Start, F::Inner, A::AskDownload},
      {"https://app.test/chat/api/files/12", S::Start, F::Unknown, A::Download, true},  // the page's download link
      {"https://app.test/chat/api/filesX", S::Start, F::Top, A::Allow},                // an ordinary app page
      {"https://app.test/chat", S::Start, F::Top, A::Allow},
      {"https://app.test/chat?room=1", S::Start, F::Unknown, A::Allow},
      // The top frame's outside navigations go to the browser before the server sees them;
      // a frame's stay in the frame; an unknown frame's wait for the response.
      {"https://news.example/story", S::Start, F::Top, A::OpenOutside},
      {"http://news.example/", S::Start, F::Top, A::OpenOutside},
      {"https://news.example/story", S::Start, F::Inner, A::Allow},
      {"https://news.example/story", S::Start, F::Unknown, A::Allow},
      {"https://app.test/chatroom", S::Start, F::Top, A::OpenOutside},  // a longer path is not under the app
      {"https://app.test/other", S::Start, F::Top, A::OpenOutside},     // same server, outside the app's path
      {"https://app.test.evil.example/chat", S::Start, F::Top, A::OpenOutside},
      {"mailto:someone@example.com", S::Start, F::Unknown, A::OpenOutside},
      // Other schemes: data:, file:, blob: stay in the view; the top frame's others go to the
      // desktop's handler where there is one and may have it, else nowhere: the page stays.
      {"data:text/html,hi", S::Start, F::Top, A::Allow},
      {"blob:https://app.test/1234", S::Start, F::Top, A::Allow},
      {"file:///home/someone/a.html", S::Start, F::Top, A::Allow},
      {"javascript:void(0)", S::Start, F::Top, A::Allow},
      {"tel:+4930123456", S::Start, F::Top, A::OpenOutside, false, false, true},
      {"TEL:+4930123456", S::Start, F::Top, A::OpenOutside, false, false, true},
      {"meet-app:join?id=1", S::Start, F::Top, A::OpenOutside, false, false, true},
      {"tel:+4930123456", S::Start, F::Top, A::Block},  // no handler
      {"a:b", S::Start, F::Top, A::Block},
      {"about:blank", S::Start, F::Top, A::Block, false, false, true},
      {"view-source:https://app.test/chat", S::Start, F::Top, A::Block, false, false, true},
      {"vantel-shell://page/1234", S::Start, F::Top, A::Block, false, false, true},
      {"smb://files.example/share", S::Start, F::Top, A::Block, false, false, true},  // never to the desktop
      {"ssh://someone@host.example", S::Start, F::Top, A::Block, false, false, true},
      {"ftp://files.example/", S::Start, F::Top, A::Block, false, false, true},
      // A frame starts at about:blank; the web view announces no navigation to tel: and its
      // like, so they are decided whatever the frame.
      {"about:blank", S::Start, F::Unknown, A::Allow},
      {"about:srcdoc", S::Start, F::Inner, A::Allow},
      {"tel:+4930123456", S::Start, F::Unknown, A::OpenOutside, false, false, true},
      {"tel:+4930123456", S::Start, F::Inner, A::OpenOutside, false, false, true},
      {"tel:+4930123456", S::Start, F::Unknown, A::Block},
      {"view-source:https://app.test/chat", S::Start, F::Unknown, A::Block, false, false, true},
      {"vantel-shell://page/1234", S::Start, F::Unknown, A::Block},
      {"smb://files.example/share", S::Start, F::Inner, A::Block, false, false, true},
      // The shell's own page at the address it serves now loads, whatever the frame says.
      {"vantel-shell://page/1234", S::Start, F::Unknown, A::Allow, false, false, false, true},
      {"vantel-shell://page/1234", S::Start, F::Top, A::Allow, false, false, false, true},
      {"", S::Start, F::Top, A::Allow},
      // At the response: only the top frame's document is stopped.
      {"https://news.example/story", S::Response, F::Top, A::OpenOutside},
      {"https://news.example/story", S::Response, F::Inner, A::Allow},
      {"https://app.test/chat/api/files/12", S::Response, F::Top, A::Download},
      {"https://app.test/chat/api/files/12", S::Response, F::Inner, A::Allow},
      {"https://app.test/chat/room", S::Response, F::Top, A::Allow},
      {"data:text/html,hi", S::Response, F::Top, A::Allow},
      // The top frame's load failed.
      {"https://news.example/story", S::Failed, F::Top, A::Block, false, true},  // already handed over
      {"https://news.example/story", S::Failed, F::Top, A::OpenOutside},         // never reached
      {"https://app.test/chat", S::Failed, F::Top, A::Allow},                    // the error page shows
      // A top-frame load of another scheme that nobody announced: no engine error page.
      {"smb://files.example/share", S::Failed, F::Top, A::Block, false, false, true},
      {"tel:+4930123456", S::Failed, F::Top, A::OpenOutside, false, false, true},
      {"view-source:https://app.test/chat", S::Failed, F::Top, A::Block},
      {"vantel-shell://page/old", S::Failed, F::Top, A::Block},
      {"data:text/html,hi", S::Failed, F::Top, A::Allow},
      // New windows: never made; the browser gets web and mail addresses, the app's too.
      {"https://app.test/chat/api/files/12", S::NewWindow, F::Unknown, A::AskDownload},
      {"https://app.test/chat#new", S::NewWindow, F::Unknown, A::OpenOutside},
      {"https://news.example/", S::NewWindow, F::Unknown, A::OpenOutside},
      {"mailto:someone@example.com", S::NewWindow, F::Unknown, A::OpenOutside},
      {"about:blank", S::NewWindow, F::Unknown, A::Block},
      {"smb://files.example/share", S::NewWindow, F::Unknown, A::Block},
      {"ssh://someone@host.example", S::NewWindow, F::Unknown, A::Block},
      {"file:///etc/passwd", S::NewWindow, F::Unknown, A::Block},
      {"data:text/html,hi", S::NewWindow, F::Unknown, A::Block},
      {"javascript:void(0)", S::NewWindow, F::Unknown, A::Block},
      {"tel:+4930123456", S::NewWindow, F::Unknown, A::OpenOutside, false, false, true},
      {"tel:+4930123456", S::NewWindow, F::Unknown, A::Block},
      {"smb://files.example/share", S::NewWindow, F::Unknown, A::Block, false, false, true},
      {"", S::NewWindow, F::Unknown, A::Block},
  };
  for (const auto& c : cases) {
    const LoadFacts facts{c.url, c.stage, c.frame, c.download_asked, c.handed_off, c.desktop_handles, c.own_page};
    EXPECT_STREQ(name(decide_load(CONFIG, facts)), name(c.want))
        << c.url << " stage " << int(c.stage) << " frame " << int(c.frame);
  }
}

TEST(DecideLoad, OnlyAddressesTheDesktopMayHaveGoToIt) {
  const char* urls[] = {"smb://x/y", "SMB://x/y", "ssh://x", "sftp://x", "file:///tmp/a", "data:,x", "javascript:1",
                        "ftp://x/", "mailto:a@b", "https://x/", "http://x/", "HTTPS://x/", "about:blank",
                        "view-source:http://x/", "vantel-shell://page/1", "tel:+49", "mailtoo:x", "1tel:x", ":x", ""};
  for (const char* url : urls) {
    for (bool handled : {false, true}) {
      for (LoadStage stage : {LoadStage::Start, LoadStage::Response, LoadStage::Failed, LoadStage::NewWindow}) {
        LoadFacts facts{url, stage, FrameKind::Top};
        facts.desktop_handles = handled;
        if (decide_load(CONFIG, facts) == LoadAction::OpenOutside) {
          EXPECT_TRUE(is_desktop_address(url, handled)) << url;
        }
      }
    }
  }
  struct Case {
    const char* url;
    bool handled;
    bool want;
  };
  const Case cases[] = {
      {"mailto:a@b", false, true},  // the web view's own words for web and mail addresses: always
      {"https://x/", false, true},
      {"HTTPS://x/", true, false},  // byte for byte, as the web view reports addresses
      {"tel:+49", true, true},
      {"tel:+49", false, false},
      {"mailtoo:x", true, true},    // a scheme of its own
      {"smb://x/y", true, false},   // the handler would mount a share
      {"SMB://x/y", true, false},
      {"ssh://x", true, false},     // or open a terminal
      {"file:///tmp/a", true, false},
      {"javascript:1", true, false},
      {"about:blank", true, false},
      {"vantel-shell://page/1", true, false},
      {"1tel:x", true, false},      // not a scheme
      {":x", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_desktop_address(c.url, c.handled), c.want) << c.url << " " << c.handled;
}

TEST(Navigations, TheDesktopIsAskedOnlyAboutSchemesThatCouldGoToIt) {
  std::vector<std::string> asked;
  Navigations nav(CONFIG, [&](std::string_view scheme) {
    asked.emplace_back(scheme);
    return scheme == "tel";
  });
  nav.top_frame_report("start tel:+4930123456");
  EXPECT_EQ(nav.decide(LoadStage::Start, "tel:+4930123456", FrameKind::Unknown), LoadAction::OpenOutside);
  EXPECT_EQ(nav.decide(LoadStage::Start, "meet-app:join", FrameKind::Unknown), LoadAction::Block);
  EXPECT_EQ(nav.decide(LoadStage::Start, "smb://files.example/share", FrameKind::Unknown), LoadAction::Block);
  EXPECT_EQ(nav.decide(LoadStage::Start, "https://app.test/chat", FrameKind::Top), LoadAction::Allow);
  EXPECT_EQ(nav.decide(LoadStage::Start, "data:,x", FrameKind::Top), LoadAction::Allow);
  EXPECT_EQ(asked, (std::vector<std::string>{"tel", "meet-app"}));
}

TEST(Navigations, OnlyTheShellsCurrentPageOfItsOwnSchemeLoads) {
  Navigations nav(CONFIG);
  nav.set_own_page("vantel-shell://page/aaa");
  EXPECT_EQ(nav.decide(LoadStage::Start, "vantel-shell://page/aaa", FrameKind::Unknown), LoadAction::Allow);
  nav.top_frame_report("start vantel-shell://page/aaa");
  EXPECT_EQ(nav.decide(LoadStage::Start, "vantel-shell://page/aaa", FrameKind::Unknown), LoadAction::Allow);
  nav.set_own_page("vantel-shell://page/bbb");
  EXPECT_EQ(nav.decide(LoadStage::Start, "vantel-shell://page/aaa", FrameKind::Unknown), LoadAction::Block);
  EXPECT_EQ(nav.decide(LoadStage::Failed, "vantel-shell://page/aaa", FrameKind::Top), LoadAction::Block);
  // The current page itself only as the shell shows it: the history never brings it back,
  // and its reload is the user asking for the app; an older one stays refused either way.
  using K = NavigationKind;
  EXPECT_EQ(nav.decide(LoadStage::Start, "vantel-shell://page/bbb", FrameKind::Unknown, K::BackForward),
            LoadAction::Block);
  EXPECT_EQ(nav.decide(LoadStage::Start, "vantel-shell://page/bbb", FrameKind::Unknown, K::Reload), LoadAction::TryAgain);
  EXPECT_EQ(nav.decide(LoadStage::Start, "vantel-shell://page/aaa", FrameKind::Unknown, K::Reload), LoadAction::Block);
  EXPECT_EQ(nav.decide(LoadStage::Start, "https://app.test/chat", FrameKind::Unknown, K::BackForward), LoadAction::Allow);
}

TEST(Navigations, TheTopFramesReportMakesItsNextPolicyQuestionTheTopFrames) {
  Navigations nav(CONFIG);
  const std::string out = "https://news.example/story";
  // Without a report the frame is unknown: the load goes on to its response.
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::Allow);
  nav.top_frame_report("start " + out);
  EXPECT_EQ(nav.decide(LoadStage::Start, "https://news.example/other", FrameKind::Unknown), LoadAction::Allow);
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::OpenOutside);
  // One report answers one question: a frame loading the same address afterwards stays a frame.
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::Allow);

  // Two reports of the same address answer two questions.
  nav.top_frame_report("start " + out);
  nav.top_frame_report("start " + out);
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::OpenOutside);
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::OpenOutside);
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::Allow);
}

TEST(Navigations, CalledOffMalformedAndStaleReportsMarkNothing) {
  Navigations nav(CONFIG);
  const std::string out = "https://news.example/story";
  nav.top_frame_report("start " + out);
  nav.top_frame_report("stop " + out);  // the page called it off; no policy question came
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::Allow);

  for (const char* bad : {"", "start", "start ", "begin https://news.example/story", "starthttps://news.example/story"})
    nav.top_frame_report(bad);
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::Allow);

  // Reports that never got their question (newer navigations replaced them) do not pile
  // up: the oldest is forgotten once enough newer ones wait.
  nav.top_frame_report("start " + out);
  for (std::size_t i = 0; i < Navigations::MAX_TOP_FRAME_STARTS; ++i)
    nav.top_frame_report("start https://news.example/" + std::to_string(i));
  EXPECT_EQ(nav.decide(LoadStage::Start, out, FrameKind::Unknown), LoadAction::Allow);
  EXPECT_EQ(nav.decide(LoadStage::Start, "https://news.example/0", FrameKind::Unknown), LoadAction::OpenOutside);
}

// What Navigations remembers between questions: each case is one address asked about
// in order, with the answer each question must get.
TEST(Navigations, RemembersFromOneQuestionToTheNext) {
  struct Step {
    LoadStage stage;
    FrameKind frame;
    LoadAction want;
    const char* why;
  };
  const struct {
    const char* name;
    const char* url;
    std::vector<Step> steps;
  } cases[] = {
      {"a file link becomes the page's download once",
       "https://app.test/chat/api/files/9/report.pdf",
       {
           {LoadStage::Start, FrameKind::Unknown, LoadAction::AskDownload, "a click on it"},
           {LoadStage::Start, FrameKind::Unknown, LoadAction::Download, "the page's hidden download link"},
           {LoadStage::Start, FrameKind::Unknown, LoadAction::AskDownload, "a later navigation asks again"},
           {LoadStage::Response, FrameKind::Top, LoadAction::Download, "its response is downloaded"},
           {LoadStage::NewWindow, FrameKind::Unknown, LoadAction::AskDownload, "a new window for it"},
           {LoadStage::Start, FrameKind::Unknown, LoadAction::Download, "the hidden link again"},
       }},
      {"an address stopped at its response is handed over once",
       "https://news.example/story",
       {
           {LoadStage::Start, FrameKind::Unknown, LoadAction::Allow, "not known as the top frame's"},
           {LoadStage::Response, FrameKind::Top, LoadAction::OpenOutside, "the top frame's response"},
           {LoadStage::Failed, FrameKind::Top, LoadAction::Block, "the failure the stop caused"},
           {LoadStage::Failed, FrameKind::Top, LoadAction::OpenOutside, "a later failure (the server went away)"},
           {LoadStage::Response, FrameKind::Inner, LoadAction::Allow, "a frame's response is not handed over"},
           {LoadStage::Failed, FrameKind::Top, LoadAction::OpenOutside, "so its failure is not swallowed"},
       }},
  };
  for (const auto& c : cases) {
    Navigations nav(CONFIG);
    for (const Step& step : c.steps)
      EXPECT_STREQ(name(nav.decide(step.stage, c.url, step.frame)), name(step.want)) << c.name << ": " << step.why;
  }
}

TEST(Navigations, FollowUpsThatNeverCameAreForgottenOldestFirst) {
  Navigations nav(CONFIG);
  const std::string file = "https://app.test/chat/api/files/1/first.pdf";
  const std::string out = "https://news.example/first";
  EXPECT_EQ(nav.decide(LoadStage::Start, file, FrameKind::Unknown), LoadAction::AskDownload);
  EXPECT_EQ(nav.decide(LoadStage::Response, out, FrameKind::Top), LoadAction::OpenOutside);
  for (std::size_t i = 0; i < Navigations::MAX_AWAITED; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(nav.decide(LoadStage::Start, "https://app.test/chat/api/files/2/" + n + ".pdf", FrameKind::Unknown),
              LoadAction::AskDownload);
    EXPECT_EQ(nav.decide(LoadStage::Response, "https://news.example/" + n, FrameKind::Top), LoadAction::OpenOutside);
  }
  // The oldest of each are gone: the file link is asked for again, the address's
  // failure hands it over again.
  EXPECT_EQ(nav.decide(LoadStage::Start, file, FrameKind::Unknown), LoadAction::AskDownload);
  EXPECT_EQ(nav.decide(LoadStage::Failed, out, FrameKind::Top), LoadAction::OpenOutside);
  // The newest are still remembered.
  EXPECT_EQ(nav.decide(LoadStage::Start, "https://app.test/chat/api/files/2/" + std::to_string(Navigations::MAX_AWAITED - 1) + ".pdf", FrameKind::Unknown),
            LoadAction::Download);
  EXPECT_EQ(nav.decide(LoadStage::Failed, "https://news.example/" + std::to_string(Navigations::MAX_AWAITED - 1), FrameKind::Top), LoadAction::Block);
}

