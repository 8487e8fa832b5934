#pragma once
// The shell runs once per session. The first launch owns the application id on the
// session bus; a later launch activates it (the reopen request) and is told to end, or,
// when the first does not answer in time, says so and is told to end too
// (main/instance.h decides).
#include <gio/gio.h>

#include <functional>
#include <string>

namespace vantel::gtk {

// Keeps the activation tokens the desktop gave this launch. Call it before GTK starts:
// GTK's X11 start takes DESKTOP_STARTUP_ID out of the environment.
void keep_launch_tokens();

class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another instance runs and has been asked to show its window.
  bool handed_over() const { return handed_over_; }
  // True when another instance owns the application id but did not answer in time; the
  // line saying so is on standard error.
  bool refused() const { return refused_; }
  // Called on the main thread whenever a later launch asks this one to show itself, with
  // the activation token its desktop gave that launch (empty when it gave none).
  void on_reopen(std::function<void(std::string activation_token)> reopen);
  // Called on the main thread when the desktop activates the app's "open-bot" action (a
  // click on a notification of org.gtk.Notifications), with the bot and the token or
  // startup id of the activation's platform data.
  void on_open_bot(std::function<void(std::string bot, std::string activation_token)> open_bot);

  // Called by the application object: the token a later launch sent along.
  void take_token(std::string token) { token_ = std::move(token); }
  void reopen();
  void open_bot(GVariant* target);

 private:
  GApplication* app_ = nullptr;
  bool handed_over_ = false;
  bool refused_ = false;
  std::string token_;
  std::function<void(std::string)> reopen_;
  std::function<void(std::string, std::string)> open_bot_;
};

}  // namespace vantel::gtk
