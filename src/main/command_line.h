#pragma once
// What the shell's command line asks for. The shell takes no arguments besides these
// options; everything it can be told at start comes from the environment.
#include <string>
#include <string_view>
#include <vector>

namespace vantel {

enum class CommandAction {
  Run,      // no arguments: open the window
  Version,  // --version
  Help,     // --help or -h
  Misuse,   // anything else: usage on standard error, exit status 2
  // --fetch-manifest ADDRESS [--net-module-fd N]: the shell's own update check runs the
  // program this way to fetch the manifest in a process of its own; the body goes to
  // standard output. N is the descriptor of the shell's relay and updater library, which
  // the child uses instead of looking the library up by its path.
  FetchManifest,
};

struct Command {
  CommandAction action = CommandAction::Run;
  std::string refused;  // the first argument not understood, for Misuse
  std::string address;  // for FetchManifest
  int module_fd = -1;   // for FetchManifest: --net-module-fd, or -1 when not given
};

// The arguments after the program's name.
Command parse_command_line(const std::vector<std::string_view>& args);

// Exit status of a command line the shell does not understand.
inline constexpr int MISUSE_STATUS = 2;

// "vantel <version>\n"
std::string version_text();
// The usage lines alone, for standard error after a misuse.
std::string usage_text();
// Usage, options and the environment variables the shell reads, with their defaults.
std::string help_text();
// The line that names the refused argument, then the usage.
std::string misuse_text(std::string_view refused);

}  // namespace vantel
