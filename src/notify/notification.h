#pragma once
// One desktop notification as the freedesktop notification service's Notify method
// takes it, made from the page's note and what the running server can do.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantel::notify {

inline constexpr const char* SERVICE = "org.freedesktop.Notifications";
inline constexpr const char* SERVICE_PATH = "/org/freedesktop/Notifications";

// The permission answers for the page: the freedesktop service has no per-application
// permission, only a service that can be reached or not.
inline constexpr const char* GRANTED = "granted";
inline constexpr const char* UNSUPPORTED = "unsupported";

struct Note {
  std::string title;
  std::string body;
  bool operator==(const Note&) const = default;
};

// The parts of the server's GetCapabilities answer that change what is sent.
struct Capabilities {
  bool actions = false;
  bool body_markup = false;
  bool operator==(const Capabilities&) const = default;
};
Capabilities read_capabilities(const std::vector<std::string>& names);

// Notify's arguments, in its order. Every hint the shell sends is a string.
struct NotifyArguments {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label…
  std::vector<std::pair<std::string, std::string>> hints;
  std::int32_t expire_timeout = -1;
  bool operator==(const NotifyArguments&) const = default;
};

// `replaces_id` is the server's id of the notification this one takes the place of, 0 for
// a new one. `app_id` names the desktop entry and the icon the package installs.
NotifyArguments notify_arguments(const Note& note, const Capabilities& caps, std::uint32_t replaces_id,
                                 std::string_view app_id);

// Notify's arguments for a notification of the shell's own (a failed download): no action
// (a click has nothing to open), a new one each time, the category of a failed transfer.
NotifyArguments notice_arguments(const Note& note, const Capabilities& caps, std::string_view app_id);

// The text with the five markup characters and the control characters a markup parser
// refuses written as entities (what GLib's g_markup_escape_text gives).
std::string escape_markup(std::string_view text);

}  // namespace vantel::notify
