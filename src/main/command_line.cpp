/*
 * Maps the argument list to one Command and builds the texts that answer it. parse_command_line
 * matches the number of arguments together with their spelling and returns at the first form that
 * fits; what falls through is Misuse, with the argument to blame kept in `refused` for
 * misuse_text. The text functions return strings and print nothing, which leaves the stream and
 * the exit status to the caller.
 */
#include "main/command_line.h"

#include <climits>

#include "build_settings.h"
#include "common/text.h"

namespace vantel {

Command parse_command_line(const std::vector<std::string_view>& args) {
  if (args.empty()) return {};
  const std::string_view first = args.front();
  const bool alone = first == "--version" || first == "--help" || first == "-h";
  // The braces fill Command in declaration order: action, refused, address, module_fd. Where
  // module_fd is left out it keeps its -1, which stands for no descriptor given.
  if (args.size() == 1 && alone) return {first == "--version" ? CommandAction::Version : CommandAction::Help, {}, {}};
  if (args.size() == 2 && first == "--fetch-manifest") return {CommandAction::FetchManifest, {}, std::string(args[1])};
  if (args.size() == 4 && first == "--fetch-manifest" && args[2] == "--net-module-fd") {
    const std::optional<std::uint64_t> fd = parse_unsigned(args[3]);
    // The bound is tested before the cast to int. A number above INT_MAX ends as Misuse, as does
    // text that does not parse, and the message then names the value rather than the option.
    if (fd && *fd <= INT_MAX)
      return {CommandAction::FetchManifest, {}, std::string(args[1]), static_cast<int>(*fd)};
    return {CommandAction::Misuse, std::string(args[3]), {}};
  }
  // An argument past what a known option takes is refused too: "--version --bogus" is a
  // mistake; so is an option that misses its value.
  std::string_view refused = first;
  if (alone && args.size() > 1) refused = args[1];
  // `--fetch-manifest A --net-module-fd` has three arguments, so args[2], the option without its
  // value, is named; with a fifth argument it is args[4]. A lone `--fetch-manifest` keeps `first`.
  // The size is tested before args[4] is read.
  if (first == "--fetch-manifest" && args.size() > 2)
    refused = args.size() > 4 && args[2] == "--net-module-fd" ? args[4] : args[2];
  return {CommandAction::Misuse, std::string(refused), {}};
}

std::string version_text() { return std::string("vantel ") + build::APP_VERSION + "\n"; }

std::string usage_text() {
  return "usage: vantel             open the window (a second start shows the running one)\n"
         "       vantel --version   print the version\n"
         "       vantel --help      print this help\n";
}

std::string help_text() {
  std::string out = usage_text();
  out += "\nThe desktop app of Vantel: one window on the web app, with notifications, a launcher\n"
         "badge, a tray item and downloads.\n"
         "\nEnvironment:\n";
  out += "  VANTEL_SERVER_URL   the web app's address (default ";
  out += build::DEFAULT_SERVER_URL;
  out += ");\n"
         "                      only pages under it may talk to the shell\n"
         "  VANTEL_HIDDEN       when present (any value), start with the window hidden\n"
         "  VANTEL_UPDATE_URL   base address of the update manifest (default ";
  out += build::DOWNLOAD_PAGE_URL;
  // The std::string around the first APP_ID turns the joins after it into string concatenation;
  // the whole right side is built before it is appended to `out`.
  out += ")\n"
         "  VANTEL_HARDWARE_ACCELERATION\n"
         "                      on or off: draw the page through the GPU or not; auto (default)\n"
         "                      turns it off where GL would run in software (no render node\n"
         "                      under /dev/dri, or LIBGL_ALWAYS_SOFTWARE / GALLIUM_DRIVER=llvmpipe)\n"
         "  WAYLAND_DISPLAY, DISPLAY\n"
         "                      the graphical session the window opens on\n"
         "\nFiles (only the user can open them):\n"
         "  $XDG_DATA_HOME/" + std::string(build::APP_ID) + " (~/.local/share/" + build::APP_ID + ")\n"
         "                      what the web app keeps on this computer: its sign-in cookies\n"
         "                      (cookies.sqlite), local storage and IndexedDB; removing the\n"
         "                      folder signs the user out of every account in the app\n"
         "  $XDG_CACHE_HOME/" + build::APP_ID + " (~/.cache/" + build::APP_ID + ")\n"
         "                      the web engine's caches, safe to remove\n"
         "\nThe update check runs `vantel --fetch-manifest ADDRESS --net-module-fd N` to fetch the\n"
         "manifest in a process of its own, with N the shell's descriptor of its relay and\n"
         "updater library (without it the library is looked up beside the program): it prints\n"
         "the manifest's text, or exits 1 when it cannot.\n";
  return out;
}

std::string misuse_text(std::string_view refused) {
  std::string out = "vantel: unknown argument '";
  // The argument comes from outside and may hold control characters, so it passes through
  // escape_controls before it joins the message.
  out += escape_controls(refused);
  out += "'\n";
  out += usage_text();
  return out;
}

}  // namespace vantel
