#pragma once
// The launcher badge: the unread count a dock or task bar draws on the app's icon.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantel::notify {

// What the launcher shows. A hidden badge carries no count.
struct Badge {
  std::uint32_t count = 0;
  bool visible = false;
  bool operator==(const Badge&) const = default;
};

// The page's count and its "show the badge" setting: a count of 0 is no badge.
Badge launcher_badge(std::uint32_t count, bool show);

// Where the LauncherEntry object sits: under the object path GApplication derives from
// the same application id, so a dock can find the entry from the app's bus name.
std::string launcher_entry_path(std::string_view app_id);
// The entry's app_uri: the desktop file the dock matches the icon by.
std::string launcher_app_uri(std::string_view app_id);

// Which badge the launcher was last sent, and what it must be sent next. Docks keep the
// last count they heard, so repeats are not sent and a count shown is taken down at exit.
class LauncherBadge {
 public:
  void want(Badge badge);
  // The badge to send now, if it differs from the one last sent.
  std::optional<Badge> change() const;
  void sent(Badge badge) { shown_ = badge; }
  // A dock appeared after the count was sent: it must hear it again, unless none shows.
  std::optional<Badge> for_new_dock() const;
  // The shell quits: what takes the count off a dock that would keep it.
  std::optional<Badge> take_down() const;
  // What a dock that asks is told.
  Badge shown() const { return shown_; }

 private:
  Badge wanted_;
  Badge shown_;
};

}  // namespace vantel::notify
