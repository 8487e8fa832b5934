// The shell's entry: read the command line and the settings, make the window and the
// web view with the page bridge, and hand the rest of the process's life to the event loop.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "common/environment.h"
#include "common/file_io.h"
#include "main/command_line.h"
#include "main/config.h"
#include "main/own_words.h"
#include "main/page_text.h"
#include "main/shell.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/page_menu.h"
#include "platform/gtk/services.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/start_trace.h"

namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantel;
  // Before anything sets a variable of its own: what the programs the shell starts get.
  keep_start_environment();
  switch (const Command command = parse_command_line(std::vector<std::string_view>(argv + 1, argv + argc));
          command.action) {
    case CommandAction::Version:
      std::fputs(version_text().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandAction::Help:
      std::fputs(help_text().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case CommandAction::Misuse:
      std::fputs(misuse_text(command.refused).c_str(), stderr);
      return MISUSE_STATUS;
    case CommandAction::FetchManifest:
      return gtk::fetch_manifest_to_stdout(command.address, command.module_fd);
    case CommandAction::Run:
      break;
  }
  gtk::start_mark("main");

  const ShellConfig config = read_config();
  AccelerationInputs graphics = read_acceleration_env();
  graphics.render_node = gtk::render_node_present();
  const AccelerationChoice drawing = choose_acceleration(graphics);
  if (!drawing.warning.empty()) write_error_line("vantel: ", drawing.warning);
  gtk::start_note(drawing.acceleration == Acceleration::Never ? "acceleration-off" : "acceleration-default",
                  drawing.reason.c_str());
  gtk::prepare_acceleration(drawing.acceleration);
  gtk::before_startup();
  gtk::keep_launch_tokens();

  // One name for the app everywhere the desktop looks: the window's class (X11) and
  // app id (Wayland) match the desktop entry's file name and StartupWMClass, so the
  // dock and the task switcher put the window under the app's launcher and icon.
  g_set_prgname(build::APP_ID);
  g_set_application_name("Vantel");

  // GTK's own options are not taken: the command line was read above.
  int gtk_argc = 1;
  if (!gtk_init_check(&gtk_argc, &argv)) {
    if (!is_set("WAYLAND_DISPLAY") && !is_set("DISPLAY"))
      fatal("vantel: no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set; start it from a desktop session");
    fatal("vantel: cannot open the display");
  }
  // GTK's start sets the class from the program name with a capital first letter.
  gdk_set_program_class(build::APP_ID);
  gtk::start_mark("gtk-ready");
  gtk::start_mark_first_map();
  // One shell per user session: a second launch asks the running one to show its
  // window (the desktop's reopen request) and ends; when the running one does not
  // answer in time, it says so on standard error and ends.
  gtk::SingleInstance instance;
  if (instance.handed_over() || instance.refused()) {
    // A launcher that started this process from the desktop entry (StartupNotify) shows a
    // busy pointer until the launch is reported complete: this process opens no window
    // of its own, so it reports it before it ends.
    gdk_notify_startup_complete();
    gdk_display_flush(gdk_display_get_default());
    return instance.refused() ? 1 : 0;
  }

  gtk::start_mark("registered");

  auto proxy = std::make_shared<EventQueue>();
  gtk::GtkPlatform platform(config, proxy);
  instance.on_reopen(
      [&platform](std::string activation_token) { platform.deliver(loop_event::Reopen{std::move(activation_token)}); });
  instance.on_open_bot([proxy](std::string bot, std::string activation_token) {
    (void)proxy->post(shell_event::OpenBot{std::move(bot), std::move(activation_token)});
  });
  // Before the window and the web view: the page is asked for as soon as the view is
  // made, and the rules must be in place for its first request. A reopen or an open-bot
  // request from a second launch that arrives meanwhile is held for the shell.
  if (auto made = platform.prepare_content_rules(); !made) fatal("vantel: " + made.error());
  if (auto made = platform.create_window(); !made) fatal("window: " + made.error());

  gtk::start_mark("window-made");

  const FrameButtons buttons = frame_buttons(gtk::wm_preference("button-layout"));
  const std::string bridge = bridge_script(build::PLATFORM, build::APP_VERSION,
                                           frame_json(FRAME_BAR, buttons.left, buttons.right));
  if (auto made = platform.create_web_view(bridge, drawing.acceleration); !made) {
    write_error_line("Error: ", made.error());
    return 1;
  }
  gtk::start_mark("web-view-made");
  if (!config.start_hidden) platform.window_show();

  Services services = gtk::real_services();
  services.server_url = config.server_url;
  services.language = shell_language(gtk::user_languages());
  Shell shell(platform, proxy, std::move(services));
  const int status = platform.run(shell);
  std::fflush(stdout);
  std::fflush(stderr);
  // Relay and update threads may still run; end without tearing anything down under them.
  // What the desktop must not keep after the shell is gone (the badge, the tray item) was
  // taken down when the loop ended.
  std::_Exit(status);
}
