#pragma once
// What lets the window come to the front after a click on the tray item. A Wayland
// desktop hands the item an xdg-activation token just before it reports the click
// (StatusNotifierItem.ProvideXdgActivationToken); an X11 panel sends the click's server
// time with it, which goes as a startup id of the form "_TIME<time>" (GTK's, and the
// window manager's focus-stealing rule takes the time from it).
#include <cstdint>
#include <string>

namespace vantel {

class ClickTokens {
 public:
  // The desktop's token for the click that follows.
  void provided(std::string token) { token_ = std::move(token); }
  // The activation for one click: the token provided for it (each is used once), else on
  // X11 the click's time, else nothing (the window then asks the desktop itself).
  std::string for_click(std::uint32_t time, bool x11);

 private:
  std::string token_;
};

// "_TIME<time>" for a non-zero time, else "".
std::string startup_id_of_time(std::uint32_t time);

}  // namespace vantel
