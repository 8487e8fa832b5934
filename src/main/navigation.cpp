#include "main/navigation.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace vantel {

namespace {

bool is_web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Schemes never handed to the desktop, whatever handler it has for them: the ones that
// open files, shares and remote shells (a page could mount a share, leak the user's
// credentials to it or start a terminal on a host of its choosing), the engine's and the
// shell's own, and web and mail addresses not written as the web view writes them.
constexpr std::array KEPT_FROM_DESKTOP = {
    "file", "smb", "cifs", "nfs", "afp", "ssh", "sftp", "fish", "ftp", "ftps", "dav", "davs",
    "telnet", "rlogin", "about", "view-source", "vantel-shell", "http", "https", "mailto",
};

// A top-frame navigation to a scheme that is neither the web's nor one that stays in the
// view: the desktop's handler gets it where there is one; the page stays either way.
LoadAction other_scheme(const LoadFacts& f) {
  return is_desktop_address(f.url, f.desktop_handles) ? LoadAction::OpenOutside : LoadAction::Block;
}

bool stays_in_view(std::string_view url) { return scheme_stays_in_view(url_scheme(url)); }

LoadAction decide_start(const ShellConfig& config, const LoadFacts& f) {
  if (is_file_link(config, f.url)) return f.download_asked ? LoadAction::Download : LoadAction::AskDownload;
  if (f.own_page) {
    // The shell's page is shown by the shell alone, never as a history entry to come
    // back to; a reload of it is the user asking for the app.
    if (f.kind == NavigationKind::Reload) return LoadAction::TryAgain;
    return f.kind == NavigationKind::BackForward ? LoadAction::Block : LoadAction::Allow;
  }
  if (f.url.empty() || is_under_server(config, f.url)) return LoadAction::Allow;
  if (f.url.starts_with("mailto:")) return LoadAction::OpenOutside;
  if (is_web_address(f.url)) {
    // Only the top frame's own navigations leave the window; a frame's stay in the frame.
    // When the frame is not known here, the load goes on and its response decides.
    return f.frame == FrameKind::Top ? LoadAction::OpenOutside : LoadAction::Allow;
  }
  if (stays_in_view(f.url)) return LoadAction::Allow;
  // about:blank and about:srcdoc are where every new frame starts; only the top frame's
  // own navigation to one would blank the app.
  if (url_scheme(f.url) == "about") return f.frame == FrameKind::Top ? LoadAction::Block : LoadAction::Allow;
  // Any other scheme, at any frame (the web view announces no navigate event for tel: and
  // its like, so the frame is seldom known): to its handler, as mail links go, or nowhere.
  // Letting it start would stop the page's own requests before it failed.
  return other_scheme(f);
}

LoadAction decide_response(const ShellConfig& config, const LoadFacts& f) {
  if (f.frame != FrameKind::Top) return LoadAction::Allow;
  // The page's hidden download link: a displayable file would otherwise replace the page.
  if (is_file_link(config, f.url)) return LoadAction::Download;
  if (is_web_address(f.url) && !is_under_server(config, f.url)) return LoadAction::OpenOutside;
  return LoadAction::Allow;
}

LoadAction decide_failed(const ShellConfig& config, const LoadFacts& f) {
  // Stopping a load at its response makes it fail: it is already in the browser.
  if (f.handed_off) return LoadAction::Block;
  // An outside address the window could not reach, so there was no response to stop.
  if (is_web_address(f.url) && !is_under_server(config, f.url)) return LoadAction::OpenOutside;
  if (is_web_address(f.url) || f.own_page || stays_in_view(f.url)) return LoadAction::Allow;
  // A scheme the engine cannot show, in a navigation nobody announced (a redirect, a
  // frame of another origin moving the top): no error page, the document stays.
  return other_scheme(f);
}

LoadAction decide_new_window(const ShellConfig& config, const LoadFacts& f) {
  if (is_file_link(config, f.url)) return LoadAction::AskDownload;
  // New windows open in the browser, the app's own pages too; other schemes go to their
  // handler as the top frame's do.
  if (is_desktop_address(f.url, f.desktop_handles)) return LoadAction::OpenOutside;
  return LoadAction::Block;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return {};
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(scheme);
}

bool scheme_stays_in_view(std::string_view scheme) {
  return scheme == "data" || scheme == "file" || scheme == "blob" || scheme == "javascript";
}

bool is_desktop_address(std::string_view url, bool desktop_handles) {
  if (is_web_address(url) || url.starts_with("mailto:")) return true;
  const std::string scheme = url_scheme(url);
  if (scheme.empty() || scheme_stays_in_view(scheme)) return false;
  if (std::find(KEPT_FROM_DESKTOP.begin(), KEPT_FROM_DESKTOP.end(), scheme) != KEPT_FROM_DESKTOP.end()) return false;
  return desktop_handles;
}

LoadAction decide_load(const ShellConfig& config, const LoadFacts& facts) {
  switch (facts.stage) {
    case LoadStage::Start: return decide_start(config, facts);
    case LoadStage::Response: return decide_response(config, facts);
    case LoadStage::Failed: return decide_failed(config, facts);
    case LoadStage::NewWindow: return decide_new_window(config, facts);
  }
  return LoadAction::Block;
}

namespace {

void remember(std::deque<std::string>& awaited, const std::string& key) {
  awaited.push_back(key);
  if (awaited.size() > Navigations::MAX_AWAITED) awaited.pop_front();
}

// Removes one entry of the key, the oldest; says whether there was one.
bool forget(std::deque<std::string>& awaited, const std::string& key) {
  auto it = std::find(awaited.begin(), awaited.end(), key);
  if (it == awaited.end()) return false;
  awaited.erase(it);
  return true;
}

}  // namespace

void Navigations::top_frame_report(std::string_view message) {
  const auto space = message.find(' ');
  if (space == std::string_view::npos || space + 1 == message.size()) return;
  const std::string_view verb = message.substr(0, space);
  const std::string url(message.substr(space + 1));
  if (verb == "start") {
    top_frame_starts_.push_back(url);
    if (top_frame_starts_.size() > MAX_TOP_FRAME_STARTS) top_frame_starts_.pop_front();
  } else if (verb == "stop") {
    auto it = std::find(top_frame_starts_.begin(), top_frame_starts_.end(), url);
    if (it != top_frame_starts_.end()) top_frame_starts_.erase(it);
  }
}

LoadAction Navigations::decide(LoadStage stage, std::string_view url, FrameKind frame, NavigationKind kind) {
  LoadFacts facts{url, stage, frame};
  facts.own_page = !own_page_.empty() && url == own_page_;
  facts.kind = kind;
  if (stage == LoadStage::Start && frame == FrameKind::Unknown) {
    auto it = std::find(top_frame_starts_.begin(), top_frame_starts_.end(), url);
    if (it != top_frame_starts_.end()) {
      top_frame_starts_.erase(it);
      facts.frame = FrameKind::Top;
    }
  }
  const std::string key(url);
  facts.download_asked = std::find(download_links_.begin(), download_links_.end(), key) != download_links_.end();
  if (stage == LoadStage::Failed) facts.handed_off = forget(handed_off_, key);
  // The desktop is asked only about a scheme that could go to it.
  if (desktop_handles_ && !is_web_address(url) && is_desktop_address(url, true))
    facts.desktop_handles = desktop_handles_(url_scheme(url));

  const LoadAction action = decide_load(config_, facts);
  if (action == LoadAction::AskDownload) remember(download_links_, key);
  if (action == LoadAction::Download) forget(download_links_, key);
  if (action == LoadAction::OpenOutside && stage == LoadStage::Response) {
    forget(handed_off_, key);  // one entry per address
    remember(handed_off_, key);
  }
  return action;
}

}  // namespace vantel
