#pragma once
// Where the program finds the files that come with it, from its own path.
#include <string>
#include <string_view>
#include <vector>

namespace vantel {

// The file this process runs, as the kernel names it (/proc/self/exe): its path, with
// " (deleted)" after it once another file has taken that path (a package upgrade); empty
// when it cannot be read.
std::string running_program_file();

// The places of the relay and updater library (`file`), in the order they are tried, for
// the program at `program` (its canonical path, /proc/self/exe). First beside the
// program, where a build folder has it; then the installed layout: `from_program` is the
// library's folder relative to the program's folder (the build's install folders, for
// example "../lib/x86_64-linux-gnu/vantel"), or an absolute folder. Paths are lexically
// normal; a program path without a folder gives none.
std::vector<std::string> net_library_places(std::string_view program, std::string_view from_program,
                                            std::string_view file);

}  // namespace vantel
