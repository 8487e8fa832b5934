#pragma once
#include "main/shell.h"

namespace vantel::gtk {

// Startup work before the loop exists: the bundle-name migration of the updater.
void before_startup();

// The relay and the updater as the event loop starts them.
Services real_services();

}  // namespace vantel::gtk
