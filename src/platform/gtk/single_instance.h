#pragma once
// The shell runs once per session. The first launch owns the application id on the
// session bus; a later launch activates it (the reopen request) and is told to end.
#include <gio/gio.h>

#include <functional>

namespace vantel::gtk {

class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another instance runs and has been asked to show its window.
  bool handed_over() const { return handed_over_; }
  // Called on the main thread whenever a later launch asks this one to show itself.
  void on_reopen(std::function<void()> reopen);

 private:
  GApplication* app_ = nullptr;
  bool handed_over_ = false;
  std::function<void()> reopen_;
};

}  // namespace vantel::gtk
