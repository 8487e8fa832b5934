// The window controls the page asks for, and the window state it is told about.
#include <algorithm>

#include "common/text.h"
#include "main/page_text.h"
#include "main/shell.h"

namespace vantel {

void Shell::show_window(const std::string& activation_token) {
  platform_.window_show();
  if (platform_.window_minimized()) platform_.window_restore();
  // The state is asked again after the show and restore: if the window is still hidden or
  // minimized, no activation is tried and the token goes unused.
  if (platform_.window_visible() && !platform_.window_minimized()) platform_.window_activate(activation_token);
}

std::string Shell::current_window_state() {
  return window_state_json(state_.focused, platform_.window_fullscreen(), platform_.window_maximized());
}

// Compares the whole JSON text with the last one sent, so repeated calls with nothing changed send
// the page no further event.
void Shell::refresh_window_state() {
  std::string now = current_window_state();
  if (now == state_.last_window_state) return;
  send_event("vantel:window", now);
  state_.last_window_state = std::move(now);
}

void Shell::minimize() {
  if (platform_.window_minimized()) return;
  platform_.window_minimize();
  state_.minimize_requested = true;
}

WindowSight Shell::window_sight() {
  return {platform_.window_visible(), platform_.window_minimized(), platform_.minimized_state_reported(),
          state_.minimize_requested};
}

// Where the platform does not report the minimized state, our own request stands in for it:
// visible, not minimized but requested is out of sight there, and in sight where the state is
// reported.
bool out_of_sight(const WindowSight& window) {
  if (!window.visible) return true;
  if (window.minimized_reported) return window.minimized;
  return window.minimized || window.minimize_requested;
}

void Shell::toggle_maximize() { platform_.window_set_maximized(!platform_.window_maximized()); }

void Shell::title_double_click() {
  switch (double_click_action(platform_.double_click_setting())) {
    case DoubleClickAction::Minimize: minimize(); break;
    case DoubleClickAction::ToggleMaximize: toggle_maximize(); break;
    case DoubleClickAction::Nothing: break;
  }
}

DoubleClickAction double_click_action(std::string_view setting) {
  const std::string v = ascii_lower(setting);
  if (v == "minimize") return DoubleClickAction::Minimize;
  if (v == "none" || v == "menu" || v == "lower") return DoubleClickAction::Nothing;
  return DoubleClickAction::ToggleMaximize;
}

WindowSizes fit_window_sizes(WindowSize work_area) {
  WindowSizes sizes{WINDOW_DEFAULT_SIZE, WINDOW_MINIMUM_SIZE};
  // With a default of, say, 1200 and a minimum of 800, a room of 700 gives 700 for both: the
  // minimum is capped after the size so that it cannot exceed it. A room of 0 or less changes
  // nothing.
  auto fit = [](int& size, int& minimum, int room) {
    if (room <= 0) return;
    size = std::min(size, room);
    minimum = std::min(minimum, size);
  };
  fit(sizes.default_size.width, sizes.minimum.width, work_area.width);
  fit(sizes.default_size.height, sizes.minimum.height, work_area.height);
  return sizes;
}

// "appmenu:minimize,close" puts nothing on the left and two buttons on the right, as unknown names
// are dropped. An empty layout gives no buttons, unlike an absent one.
FrameButtons frame_buttons(const std::optional<std::string>& button_layout) {
  if (!button_layout) return {{}, {"minimize", "maximize", "close"}};
  FrameButtons out;
  auto side = &out.left;
  std::string name;
  auto flush = [&] {
    if (name == "minimize" || name == "maximize" || name == "close") side->push_back(name);
    name.clear();
  };
  for (char c : *button_layout) {
    if (c == ',') {
      flush();
    } else if (c == ':') {
      flush();
      side = &out.right;
    } else if (c != ' ') {
      name += c;
    }
  }
  flush();
  return out;
}

}  // namespace vantel
