#pragma once
// Desktop notifications and the launcher badge on Linux, over the session bus.
//
// Notifications go to whatever owns org.freedesktop.Notifications; the badge is the
// com.canonical.Unity.LauncherEntry signal that docks and task bars listen to. Every
// bus call is asynchronous, so the main thread never waits on another process.
#include <cstdint>
#include <string>

#include "main/event_queue.h"
#include "notify/badge.h"

namespace vantel::gtk {

class Notifier {
 public:
  explicit Notifier(Proxy proxy);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Answer later with ShellEvent::Reply: "granted" while a notification service can be
  // reached on the session bus, else "unsupported". Linux has no per-app permission, so
  // asking shows no dialog and gets the same answer.
  void query_permission(std::uint64_t id);
  void ask_permission(std::uint64_t id);
  // One notification per bot; a click on it posts ShellEvent::OpenBot with the bot and the
  // activation token the server sent for the click (its ActivationToken signal), if any.
  // Where org.gtk.Notifications has an owner (GNOME Shell) they go there instead, and a
  // click comes back as the application's "open-bot" action (SingleInstance).
  void post(const std::string& title, const std::string& body, const std::string& bot);
  // A notification of the shell's own: no action, never replaced, not counted among the
  // bots' (capabilities asked each time: such notices are rare).
  void post_notice(const std::string& title, const std::string& body);
  // The count on the launcher icon, or none. A dock that starts later gets the count
  // again, and one that asks (the entry's Query method) gets it as an answer.
  void set_badge(const notify::Badge& badge);
  // The shell quits: the count is taken off the launcher, and the notifications shown
  // through org.gtk.Notifications are withdrawn, before the process ends.
  void take_down_badge();

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace vantel::gtk
