#include "notify/badge.h"

namespace vantel::notify {

Badge launcher_badge(std::uint32_t count, bool show) {
  if (!show || count == 0) return Badge{};
  return Badge{count, true};
}

std::string launcher_entry_path(std::string_view app_id) {
  std::string path = "/";
  path += app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path + "/LauncherEntry";
}

std::string launcher_app_uri(std::string_view app_id) {
  std::string uri = "application://";
  uri += app_id;
  return uri + ".desktop";
}

// Every hidden badge is the same no-badge, whatever count came with it: hiding twice
// with two counts sends one signal.
void LauncherBadge::want(Badge badge) { wanted_ = badge.visible ? badge : Badge{}; }

std::optional<Badge> LauncherBadge::change() const {
  if (wanted_ == shown_) return std::nullopt;
  return wanted_;
}

std::optional<Badge> LauncherBadge::for_new_dock() const {
  if (!shown_.visible) return std::nullopt;
  return shown_;
}

std::optional<Badge> LauncherBadge::take_down() const {
  if (!shown_.visible) return std::nullopt;
  return Badge{};
}

}  // namespace vantel::notify
