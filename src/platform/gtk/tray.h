#pragma once
// The tray item on Linux: a StatusNotifierItem with its menu over D-Bus.
#include <string>

#include "main/event_queue.h"
#include "tray/tray_menu.h"

namespace vantel::gtk {

class Tray {
 public:
  explicit Tray(Proxy proxy);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Makes the item when absent, else gives it the new menu and title; false when the
  // item cannot be made. A click on a menu entry posts ShellEvent::Menu with its id.
  bool set(const TrayMenu& menu, const std::string& title);
  void remove();

 private:
  Proxy proxy_;
  struct Item;
  Item* item_ = nullptr;
};

}  // namespace vantel::gtk
