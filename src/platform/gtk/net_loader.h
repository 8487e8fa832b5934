#pragma once
// Finding and opening the relay and updater library (net_module.h).
//
// The file is taken at start as a descriptor and loaded through it on first use, so the
// shell loads the library of its own build even after the package manager has renamed a
// newer one over the path (the old file lives on behind the descriptor). The update
// check's child gets the same descriptor (fetch_manifest_in_child).
#include <string>

#include "platform/gtk/net_module.h"

namespace vantel::gtk {

// Opens the library found from the program's own path (program_files.h). Done once, at
// the program's start; later calls, and net_module() before it, find it done.
void keep_net_module_file();

// The update check's child: the descriptor its parent passed stands for the library.
void adopt_net_module_fd(int fd);

// The kept descriptor (close-on-exec), or -1 when no file was found.
int net_module_fd();

// The library, loaded from the kept descriptor when first asked (by any thread); nullptr
// when it cannot be. Then net_module_failure() says why, naming the file.
const NetModule* net_module();
std::string net_module_failure();

}  // namespace vantel::gtk
