#pragma once
#include <string>
#include "main/shell.h"

namespace vantel::gtk {

// Startup work before the loop exists: the descriptor of the relay and updater library
// taken (net_loader.h), the bundle-name migration of the updater.
void before_startup();

// The relay and the updater as the event loop starts them.
Services real_services();

// `vantel --fetch-manifest ADDRESS [--net-module-fd N]`: the update check's child. Prints
// the manifest's text; the exit status is 0 when it was fetched, 1 when not. The library
// is the one behind `module_fd` (the shell's, given as NET_MODULE_CHILD_FD), or when it is
// -1 the one found from the program's path.
int fetch_manifest_to_stdout(const std::string& address, int module_fd);

// The number the update check's child has the library's descriptor under.
inline constexpr int NET_MODULE_CHILD_FD = 3;

}  // namespace vantel::gtk
