// The shell's entry: read the settings, make the window and the web view with the
// page bridge, and hand the rest of the process's life to the event loop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "build_settings.h"
#include "main/config.h"
#include "main/page_text.h"
#include "main/shell.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/services.h"
#include "platform/gtk/single_instance.h"

int main(int argc, char** argv) {
  using namespace vantel;
  const ShellConfig config = read_config();
  gtk::before_startup();

  if (!gtk_init_check(&argc, &argv)) fatal("window: cannot open the display");
  // One shell per user session: a second launch asks the running one to show its
  // window (the desktop's reopen request) and ends.
  gtk::SingleInstance instance;
  if (instance.handed_over()) return 0;

  auto proxy = std::make_shared<EventQueue>();
  gtk::GtkPlatform platform(config, proxy);
  instance.on_reopen(
      [&platform](std::string activation_token) { platform.deliver(loop_event::Reopen{std::move(activation_token)}); });
  if (auto made = platform.create_window(); !made) fatal("window: " + made.error());

  const FrameButtons buttons = frame_buttons(gtk::wm_preference("button-layout"));
  const std::string bridge = bridge_script(build::PLATFORM, build::APP_VERSION,
                                           frame_json(FRAME_BAR, buttons.left, buttons.right));
  if (auto made = platform.create_web_view(bridge); !made) {
    std::fprintf(stderr, "Error: %s\n", made.error().c_str());
    return 1;
  }
  if (!config.start_hidden) platform.window_show();

  Shell shell(platform, proxy, gtk::real_services());
  const int status = platform.run(shell);
  std::fflush(stdout);
  std::fflush(stderr);
  // Relay and update threads may still run; end without tearing anything down under them.
  std::_Exit(status);
}
