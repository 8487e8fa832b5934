#pragma once
// The tray item on Linux: a StatusNotifierItem (libayatana-appindicator3) with its menu
// exported over D-Bus as a dbusmenu, shown by whatever panel hosts such items.
#include <gio/gio.h>

#include <memory>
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
  //
  // Linux: the item counts as made as soon as the indicator object exists, even when no
  // panel (StatusNotifierWatcher) is running yet; the library registers it by itself
  // when one appears. The count goes to the indicator's label, which only some panels
  // draw, and also into its title ("Vantel (3)"), which panels show as the tooltip.
  bool set(const TrayMenu& menu, const std::string& title);
  // The item leaves the panel: made passive, then unexported from the bus.
  void remove();
  // The shell quits: the item leaves the panel and its icon files are removed.
  void close();
  // True while the item exists and something can show it: a StatusNotifierWatcher on the
  // session bus, or an XEmbed tray that has taken in the fallback icon.
  bool shown() const;

 private:
  struct Item;
  struct IconFolder;
  Proxy proxy_;
  void schedule_registration_check();
  void check_registration();

  guint watcher_watch_ = 0;
  bool watcher_present_ = false;
  GDBusConnection* bus_ = nullptr;  // the session bus, from the watch
  guint check_source_ = 0;
  std::unique_ptr<IconFolder> folder_;  // made with the first item, removed with the Tray
  std::unique_ptr<Item> item_;
};

}  // namespace vantel::gtk
