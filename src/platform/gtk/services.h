#pragma once
#include <string>
#include "main/shell.h"

namespace vantel::gtk {

// Startup work before the loop exists: the bundle-name migration of the updater.
void before_startup();

// The relay and the updater as the event loop starts them.
Services real_services();

// `vantel --fetch-manifest ADDRESS`: the update check's child. Prints the manifest's
// text; the exit status is 0 when it was fetched, 1 when not.
int fetch_manifest_to_stdout(const std::string& address);

}  // namespace vantel::gtk
