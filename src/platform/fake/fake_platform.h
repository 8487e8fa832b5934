#pragma once
// A recording stand-in for the desktop: it keeps a window model and writes down every
// operation the shell asks for, so the logic can be tested without GTK or WebKit.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "main/page_text.h"
#include "main/platform.h"

namespace vantel {

namespace notify {
// How test failures show a recorded badge.
inline void PrintTo(const Badge& badge, std::ostream* out) {
  *out << (badge.visible ? "shown " : "hidden ") << badge.count;
}
}  // namespace notify

class FakePlatform : public Platform {
 public:
  // Window model.
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  std::string double_click;
  // False models a Wayland compositor: a minimize is asked for, and the desktop never says
  // whether it happened (minimized stays as it is).
  bool reports_minimized = true;

  // What the shell did, in order.
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::vector<std::string> opened_urls;
  std::vector<Clock::time_point> wakeups;
  std::optional<int> exit_status;
  // The tray item as the shell last set it; tray_fails makes it impossible to create.
  bool tray_exists = false;
  bool tray_fails = false;
  TrayMenu tray_menu;
  std::string tray_title;
  std::vector<notify::Badge> badges;
  // Whether a panel shows the tray item (hidden_window_reachable reports it with the item).
  bool tray_host = true;
  // The top document: the last page loaded ("load URL" in calls), the shell's own page's
  // text when it was shown last ("own_page" in calls), and the network the desktop reports.
  std::string own_page;
  bool network = true;

  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  // Written down as the script with the same effect in the page, so that tests read one
  // stream of what the page is told, in order.
  void reply_to_page(std::uint64_t id, std::string text, bool as_json) override {
    scripts.push_back(reply_script(id, as_json ? text : json_string(text)));
  }
  void event_to_page(std::string_view name, std::string detail_json) override {
    scripts.push_back(event_script(name, detail_json));
  }
  void load_page(const std::string& url) override { calls.push_back("load " + url); }
  void show_own_page(std::string html) override {
    calls.push_back("own_page");
    own_page = std::move(html);
  }
  void end_web_process() override { calls.push_back("end_web_process"); }
  void stop_loading() override { calls.push_back("stop_loading"); }
  void probe_page() override { calls.push_back("probe"); }
  bool network_available() override { return network; }
  void window_show() override {
    calls.push_back("show");
    visible = true;
  }
  void window_hide() override {
    calls.push_back("hide");
    visible = false;
  }
  bool window_visible() override { return visible; }
  bool window_minimized() override { return minimized; }
  bool minimized_state_reported() override { return reports_minimized; }
  void window_minimize() override {
    calls.push_back("minimize");
    if (reports_minimized) minimized = true;
  }
  void window_restore() override {
    calls.push_back("restore");
    minimized = false;
  }
  void window_activate(const std::string& activation_token) override {
    calls.push_back(activation_token.empty() ? "activate" : "activate " + activation_token);
  }
  bool window_maximized() override { return maximized; }
  void window_set_maximized(bool m) override {
    calls.push_back(m ? "maximize" : "unmaximize");
    maximized = m;
  }
  bool window_fullscreen() override { return fullscreen; }
  void window_begin_move() override { calls.push_back("begin_move"); }
  std::string double_click_setting() override { return double_click; }
  void set_wakeup(Clock::time_point when) override { wakeups.push_back(when); }
  void exit_loop(int status) override {
    calls.push_back("exit");
    if (!exit_status) exit_status = status;
  }
  void open_url(const std::string& url) override { opened_urls.push_back(url); }
  void query_permission(std::uint64_t id) override { calls.push_back("query_permission " + std::to_string(id)); }
  void ask_permission(std::uint64_t id) override { calls.push_back("ask_permission " + std::to_string(id)); }
  void post_notification(const std::string& title, const std::string& body, const std::string& bot) override {
    calls.push_back("notify " + title + "|" + body + "|" + bot);
  }
  void post_notice(const std::string& title, const std::string& body) override {
    calls.push_back("notice " + title + "|" + body);
  }
  void set_badge(const notify::Badge& badge) override { badges.push_back(badge); }
  bool tray_set(const TrayMenu& menu, const std::string& title) override {
    calls.push_back(tray_exists ? "tray_update" : "tray_create");
    if (tray_fails) return false;
    tray_exists = true;
    tray_menu = menu;
    tray_title = title;
    return true;
  }
  void tray_remove() override {
    calls.push_back("tray_remove");
    tray_exists = false;
  }
  bool hidden_window_reachable() override { return tray_exists && tray_host; }
};

}  // namespace vantel
