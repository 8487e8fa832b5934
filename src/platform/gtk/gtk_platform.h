#pragma once
// The desktop side of the shell on Linux: one GTK window holding a WebKitGTK web view,
// the GLib main loop, and the desktop's settings.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <optional>
#include <string>

#include "main/acceleration.h"
#include "main/config.h"
#include "main/event_queue.h"
#include "main/navigation.h"
#include "main/platform.h"
#include "main/shell.h"
#include "platform/gtk/notifications.h"
#include "platform/gtk/tray.h"

namespace vantel::gtk {

// A script message's string, every byte of it: a C string would end at the first NUL,
// and what followed it would never reach the decoder that refuses it.
std::string script_text(JSCValue* value);

class GtkPlatform final : public Platform {
 public:
  GtkPlatform(ShellConfig config, Proxy proxy);
  ~GtkPlatform() override;

  // Startup steps; each failure text names what went wrong.
  // The content rules every page gets (links' pings blocked), compiled before anything of
  // the shell's is on the main loop. Fails only when no folder at all could hold them; the
  // page must then not be loaded.
  Status<> prepare_content_rules();
  Status<> create_window();
  Status<> create_web_view(const std::string& bridge, Acceleration acceleration);

  // Runs the GLib main loop with the shell until it asks to end; returns the exit status.
  int run(Shell& shell);

  // Platform
  void evaluate_script(const std::string& script) override;
  void reply_to_page(std::uint64_t id, std::string text, bool as_json) override;
  void event_to_page(std::string_view name, std::string detail_json) override;
  void window_show() override;
  void window_hide() override;
  bool window_visible() override;
  bool window_minimized() override;
  bool minimized_state_reported() override;
  void window_minimize() override;
  void window_restore() override;
  void window_activate(const std::string& activation_token) override;
  bool window_maximized() override;
  void window_set_maximized(bool maximized) override;
  bool window_fullscreen() override;
  void window_begin_move() override;
  std::string double_click_setting() override;
  void set_wakeup(Clock::time_point when) override;
  void exit_loop(int status) override;
  void open_url(const std::string& url) override;
  void query_permission(std::uint64_t id) override;
  void ask_permission(std::uint64_t id) override;
  void post_notification(const std::string& title, const std::string& body, const std::string& bot) override;
  void post_notice(const std::string& title, const std::string& body) override;
  void set_badge(const notify::Badge& badge) override;
  bool tray_set(const TrayMenu& menu, const std::string& title) override;
  void tray_remove() override;
  bool hidden_window_reachable() override;
  void load_page(const std::string& url) override;
  void show_own_page(std::string html) override;
  void end_web_process() override;
  void stop_loading() override;
  void probe_page() override;
  bool network_available() override;

  // Window events and posted events reach the shell through here, one at a time.
  void deliver(LoopEvent event);

  // Called from the web view's signal handlers.
  void on_script_message(WebKitJavascriptResult* result);
  void on_navigation_report(WebKitJavascriptResult* result);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean on_load_failed(const char* uri, GError* error);
  void on_first_input();
  void on_button(GdkEventButton* event);
  void on_window_state(GdkEventWindowState* event);
  void on_configure(GdkEventConfigure* event);
  void on_focus(bool in);
  void drain_queue();
  void on_wakeup();

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  void new_window_request(const std::string& url);
  // Runs the function body in the page's world with two arguments: `key` (a floating
  // value) and `text_key`, the text as a string handed over without a copy.
  void call_in_page(std::string_view body, const char* key, GVariant* value, const char* text_key, std::string text);
  // Does what the decision says, with the web view's policy decision when there is one;
  // false for Allow, where the caller lets the web view go on.
  bool carry_out(LoadAction action, const std::string& url, WebKitPolicyDecision* decision);

  // While the app's page is away (gtk_recovery.cpp): the web view's and the desktop's
  // reports to the shell, the shell's own page, and the end of the process while an
  // engine dialog holds the loop.
  void install_recovery();
  void install_dialog_watch();
  void on_load_changed(WebKitLoadEvent event);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  void on_responsiveness();
  void on_network_changed(bool available);
  void serve_own_page(WebKitURISchemeRequest* request);
  // The failure of a top-frame load the navigation rules let through, told to the shell;
  // true when the shell shows its own page instead of the web view's error page.
  gboolean report_load_failure(const std::string& url, GError* error);
  // A top-frame response of the app's address with a status that is an outage
  // (app_response): refused before it shows, and told to the shell as a failed load.
  // True when refused.
  bool refuse_outage_response(WebKitResponsePolicyDecision* decision);
  gboolean on_tls_errors(const char* uri, GTlsCertificateFlags errors);
  // A document of the app's that has all loaded with an empty body (app_response) is
  // told to the shell as a failed load.
  void check_empty_document(const std::string& url);
  // Delivered from the loop once the signal handler at hand has returned.
  void deliver_soon(LoopEvent event);
  // A message of the shell's own page, when that page is the top document; true when handled.
  bool own_page_message(WebKitJavascriptResult* result);
  // Takes down what the desktop shows of the shell (the badge, the tray item).
  void take_down();
  // Ends the process now when a main loop of an engine dialog runs inside the shell's.
  void end_now_if_held();

  ShellConfig config_;
  Navigations navigations_;
  Proxy proxy_;
  Tray tray_;
  Notifier notifier_;
  Shell* shell_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentFilter* ping_rule_ = nullptr;
  bool spelling_installed_ = false;
  GMainLoop* loop_ = nullptr;
  int exit_status_ = 0;

  std::deque<LoopEvent> pending_;
  bool delivering_ = false;

  guint wakeup_source_ = 0;
  std::optional<Clock::time_point> wakeup_at_;

  int script_dialogs_ = 0;     // script dialogs the web view shows now
  std::string own_page_uri_;   // the shell's own page, while it is shown (a fresh address each time)
  std::string own_page_html_;
  std::uint64_t commits_ = 0;  // the top frame's commits, to know a document is still the one asked about
  bool network_ = true;

  // The window's state as the last window-state event gave it. GtkWindow's own copy
  // (gtk_window_is_maximized) changes only after the shell's handler has run.
  GdkWindowState window_state_ = GdkWindowState(0);
  int width_ = 0, height_ = 0;

  // The last press on the web view, for a window move the page asks for afterwards;
  // button_held_ while it is held and has not started a move yet.
  GdkEvent* last_press_ = nullptr;
  bool button_held_ = false;
};

// The desktop's window-manager settings, when the schema is installed.
std::optional<std::string> wm_preference(const char* key);

// A DRM render node under /dev/dri that this process may open: a GPU to draw with.
bool render_node_present();

// Before any web view exists: with Acceleration::Never, WebKit's compositing is switched off
// for this process and the web processes it starts (they inherit the environment), so
// neither side sets up GL. The web view's own policy follows in create_web_view.
void prepare_acceleration(Acceleration acceleration);

}  // namespace vantel::gtk
