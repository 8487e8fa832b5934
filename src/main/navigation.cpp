#include "main/navigation.h"

#include <algorithm>

namespace vantel {

namespace {

bool is_web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

LoadAction decide_start(const ShellConfig& config, const LoadFacts& f) {
  if (is_file_link(config, f.url)) return f.download_asked ? LoadAction::Download : LoadAction::AskDownload;
  if (is_under_server(config, f.url)) return LoadAction::Allow;
  if (f.url.size() < 6 || f.url.starts_with("about:")) return LoadAction::Allow;
  if (f.url.starts_with("mailto:")) return LoadAction::OpenOutside;
  if (is_web_address(f.url)) {
    // Only the top frame's own navigations leave the window; a frame's stay in the frame.
    // When the frame is not known here, the load goes on and its response decides.
    return f.frame == FrameKind::Top ? LoadAction::OpenOutside : LoadAction::Allow;
  }
  return LoadAction::Allow;  // blob:, data:, file: and the rest stay in the web view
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
  return LoadAction::Allow;
}

LoadAction decide_new_window(const ShellConfig& config, const LoadFacts& f) {
  if (is_file_link(config, f.url)) return LoadAction::AskDownload;
  if (f.url.starts_with("about:")) return LoadAction::Block;
  // New windows open in the browser, the app's own pages too.
  if (is_desktop_address(f.url)) return LoadAction::OpenOutside;
  return LoadAction::Block;
}

}  // namespace

bool is_desktop_address(std::string_view url) { return is_web_address(url) || url.starts_with("mailto:"); }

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

LoadAction Navigations::decide(LoadStage stage, std::string_view url, FrameKind frame) {
  LoadFacts facts{url, stage, frame};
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
