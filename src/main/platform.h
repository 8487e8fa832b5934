#pragma once
// The one interface between the shell's logic and the desktop it runs on.
// The real program implements it with GTK and WebKitGTK; the unit tests with a
// recording fake. Everything here is called on the main thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "main/ipc.h"
#include "notify/badge.h"
#include "tray/tray_menu.h"

namespace vantel {

using Clock = std::chrono::steady_clock;

class Platform {
 public:
  virtual ~Platform() = default;

  // Web view: run one line of script in the current top-level document; result ignored.
  virtual void evaluate_script(const std::string& script) = 0;
  // What the shell tells the page's bridge. The text goes over as a value, never as
  // script source, so a reply of megabytes is not parsed by the engine; as_json says the
  // page gets the value the JSON text stands for, else the text itself as a string.
  // Replies, events and scripts reach the page in the order they were given here.
  virtual void reply_to_page(std::uint64_t id, std::string text, bool as_json) = 0;
  // The event with the value of the JSON text as its detail.
  virtual void event_to_page(std::string_view name, std::string detail_json) = 0;

  // The top frame's document. Each load reports back through the web view's events:
  // committed, failed, or the web process ended.
  virtual void load_page(const std::string& url) = 0;
  // Shows the shell's own page (built into the program; it needs no network) in place of
  // the app's, with only the messages of that page accepted from it.
  virtual void show_own_page(std::string html) = 0;
  // Stops the top frame's load under way (it reports as failed, called off).
  virtual void stop_loading() = 0;
  // Ends the page's web process (it hangs); the end is then reported like a crash.
  virtual void end_web_process() = 0;
  // Asks the page's web process for a trivial answer, which comes back as a PageAnswered
  // event once the process is free to give it.
  virtual void probe_page() = 0;
  // Whether the desktop says the computer has a network; changes come as events.
  virtual bool network_available() = 0;

  // The one window.
  virtual void window_show() = 0;  // visible and focused within the app
  virtual void window_hide() = 0;  // not visible; the app keeps running
  virtual bool window_visible() = 0;
  // Minimized as the desktop reports it. An X11 window manager tells the window; a Wayland
  // compositor never does (xdg-shell has no such state), so there this stays false even
  // after a minimize that the compositor granted.
  virtual bool window_minimized() = 0;
  // Whether the desktop reports the minimized state at all (false on Wayland).
  virtual bool minimized_state_reported() = 0;
  virtual void window_minimize() = 0;
  virtual void window_restore() = 0;   // from minimized
  // To the front with focus, even when another app is active. The activation token is the
  // one the desktop handed over with the request (a launcher's, a notification server's),
  // empty when there is none; a Wayland compositor raises a window only with a valid one.
  virtual void window_activate(const std::string& activation_token) = 0;
  virtual bool window_maximized() = 0;
  virtual void window_set_maximized(bool maximized) = 0;
  virtual bool window_fullscreen() = 0;
  // Starts a system move of the window from the press that caused the page's drag message.
  virtual void window_begin_move() = 0;
  // The user's title-bar double-click setting; empty when there is none.
  virtual std::string double_click_setting() = 0;

  // Event loop.
  virtual void set_wakeup(Clock::time_point when) = 0;
  virtual void exit_loop(int status) = 0;

  // Hands the address to the user's default browser or handler; failures are ignored.
  virtual void open_url(const std::string& url) = 0;

  // Notifications. Permission answers come back later as a Reply event; a click on a
  // notification comes back as an OpenBot event.
  virtual void query_permission(std::uint64_t id) = 0;
  virtual void ask_permission(std::uint64_t id) = 0;
  virtual void post_notification(const std::string& title, const std::string& body, const std::string& bot) = 0;
  // A notification of the shell's own (a failed download, say): not a bot's, so it has no
  // action and replaces none.
  virtual void post_notice(const std::string& title, const std::string& body) = 0;
  // The count on the launcher icon, or none.
  virtual void set_badge(const notify::Badge& badge) = 0;

  // The tray item: made when absent (with the app's icon and the tooltip "Vantel"),
  // else given the new menu and title. False when the item cannot be made. Clicks on
  // its menu come back as Menu events with the item's id.
  virtual bool tray_set(const TrayMenu& menu, const std::string& title) = 0;
  virtual void tray_remove() = 0;

  // Whether a hidden window can still be brought back by the user: on macOS through the
  // Dock, always; on Linux only while the tray item is shown, by a StatusNotifierItem
  // host or an XEmbed tray. Where it cannot, closing the window minimizes it instead.
  virtual bool hidden_window_reachable() = 0;
};

}  // namespace vantel
