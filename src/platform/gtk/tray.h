#pragma once
// The tray item on Linux: a StatusNotifierItem of our own on the session bus, with its menu
// beside it as a dbusmenu, shown by whatever panel hosts such items; on X11 without such a
// panel, an XEmbed tray icon.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "main/event_queue.h"
#include "tray/tray_menu.h"

namespace vantel::gtk {

struct Clicks;

class Tray {
 public:
  explicit Tray(Proxy proxy);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Makes the item when absent, else gives it the new menu and title; false when the
  // item cannot be made. A click on a menu entry posts ShellEvent::Menu with its id.
  //
  // Linux: the item counts as made as soon as it is on the bus, even when no panel
  // (StatusNotifierWatcher) is running yet; it is registered whenever one appears. The
  // count goes to the Ayatana label, which only some panels draw, and also into its title
  // ("Vantel (3)"), which panels show as the tooltip. A click carries the desktop's leave
  // to raise the window: the token the panel provided for it, on X11 the click's time.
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
  std::unique_ptr<Clicks> clicks_;

  guint watcher_watch_ = 0;
  bool watcher_present_ = false;
  std::unique_ptr<IconFolder> folder_;  // made with the first item, removed with the Tray
  std::unique_ptr<Item> item_;
};

}  // namespace vantel::gtk
