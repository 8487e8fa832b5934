#pragma once
// Where the window's navigations and the page's new-window requests go. The web view
// asks at several stages of a load and knows a different amount about the frame at
// each; decide_load() answers one such question, and Navigations keeps the little that
// has to be remembered from one question to the next.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "main/config.h"

namespace vantel {

enum class LoadStage {
  Start,      // the web view's navigation policy: before any request (also for each redirect)
  Response,   // the server answered; nothing is shown yet
  Failed,     // the top frame's load failed before any response could be stopped
  NewWindow,  // the page asks for a new window: a link with a target, window.open, a form with a target
};

enum class FrameKind {
  Unknown,  // the web view does not say which frame the load is for
  Top,      // the top frame's own document
  Inner,    // anything else: a frame inside the page, or not a document at all
};

// How a navigation of the top frame came about, where the web view says.
enum class NavigationKind {
  Other,        // a link, a script, a form, the shell's own load
  BackForward,  // the history: Back or Forward, the page's or the context menu's
  Reload,       // a reload of the document shown
};

struct LoadFacts {
  std::string_view url;
  LoadStage stage = LoadStage::Start;
  FrameKind frame = FrameKind::Unknown;
  bool download_asked = false;  // the shell had the page download this address (its hidden download link)
  bool handed_off = false;      // the address already went to the desktop when its response was stopped
  bool desktop_handles = false; // the desktop has a default handler for the address's scheme
  bool own_page = false;        // the shell's own page, at the address it serves now
  NavigationKind kind = NavigationKind::Other;
};

enum class LoadAction {
  Allow,        // the web view goes on as it would by itself
  Block,        // stopped; nothing else happens
  OpenOutside,  // stopped; the address goes to the desktop's default browser or mail program
  AskDownload,  // stopped; the page is made to download the file link (the Download event)
  Download,     // the web view downloads it now
  TryAgain,     // stopped; the shell loads the app instead (a reload of the shell's own page)
};

// The decision for one question of the web view. Pure: the same facts give the same answer.
LoadAction decide_load(const ShellConfig& config, const LoadFacts& facts);

// The scheme of an address in lower case, without its colon ("tel" for "TEL:+4930…");
// empty when the address has none.
std::string url_scheme(std::string_view url);

// Schemes that stay in the web view like the app's own pages: data:, file:, blob: and
// javascript:.
bool scheme_stays_in_view(std::string_view scheme);

// Whether an address may go to the desktop's handler for its scheme: web and mail
// addresses always, another scheme when the desktop has a handler for it, but never one
// whose handler opens files, shares or remote shells (file:, smb:, ssh:, ftp:, …), nor
// the engine's or the shell's own (about:, view-source:, the shell's page).
bool is_desktop_address(std::string_view url, bool desktop_handles);

// The decisions of one web view, with what they need to remember: which navigations the
// top frame announced, which file links the page was told to download, and which
// addresses were already handed to the desktop at their response.
class Navigations {
 public:
  // `desktop_handles` says whether the desktop has a default handler for a scheme (asked
  // only for schemes that may go to the desktop); none by default.
  explicit Navigations(ShellConfig config, std::function<bool(std::string_view scheme)> desktop_handles = {})
      : config_(std::move(config)), desktop_handles_(std::move(desktop_handles)) {}

  // The address the shell's own page is served at now (empty while it is not shown):
  // that page's load goes on, any other address of the shell's scheme is refused.
  void set_own_page(std::string url) { own_page_ = std::move(url); }

  // A report of the top frame's own script world, sent as a navigation of the top
  // frame begins and before the web view asks about it: "start URL", or "stop URL"
  // when the page called that navigation off. Anything else is ignored.
  void top_frame_report(std::string_view message);

  // Decides and remembers. `frame` is what the web view said: Unknown at Start (a
  // report from the top frame makes it Top there), Top or Inner at Response, Top at Failed.
  LoadAction decide(LoadStage stage, std::string_view url, FrameKind frame,
                    NavigationKind kind = NavigationKind::Other);

  // Announced navigations that never reached the web view's policy (the page or a newer
  // navigation cancelled them) are forgotten once this many newer ones are waiting.
  static constexpr std::size_t MAX_TOP_FRAME_STARTS = 8;
  // File links the page was told to download and addresses handed over at their
  // response whose follow-up (the hidden download link, the failed load) never came are
  // forgotten, oldest first, beyond this many, so a long session does not pile them up.
  static constexpr std::size_t MAX_AWAITED = 64;

 private:
  ShellConfig config_;
  std::function<bool(std::string_view)> desktop_handles_;
  std::string own_page_;
  std::deque<std::string> top_frame_starts_;
  std::deque<std::string> download_links_;
  std::deque<std::string> handed_off_;
};

}  // namespace vantel
