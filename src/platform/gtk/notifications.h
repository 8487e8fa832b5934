#pragma once
// Desktop notifications and the launcher badge on Linux, over the session bus.
#include <cstdint>
#include <string>

#include "main/event_queue.h"

namespace vantel::gtk {

class Notifier {
 public:
  explicit Notifier(Proxy proxy);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Answer later with ShellEvent::Reply: "granted", "denied", "default" or "unsupported".
  void query_permission(std::uint64_t id);
  void ask_permission(std::uint64_t id);
  // One notification per bot; a click on it posts ShellEvent::OpenBot with the bot.
  void post(const std::string& title, const std::string& body, const std::string& bot);
  // The count on the launcher icon; empty removes it.
  void set_badge(const std::string& label);

 private:
  Proxy proxy_;
  struct State;
  State* state_ = nullptr;
};

}  // namespace vantel::gtk
