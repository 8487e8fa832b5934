#pragma once
// Writing to file descriptors, for the places that work below the C++ streams (pipes to
// child processes, a download's file, the relay tool's standard output).
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantel {

// Writes all of the bytes, again after interrupted or partial writes; the failure says why.
Status<> write_all(int fd, std::string_view bytes);

}  // namespace vantel
