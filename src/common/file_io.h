#pragma once
// Reading and writing file descriptors, for the places that work below the C++ streams
// (pipes to and from child processes, a download's file, the relay tool's standard output).
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vantel {

// Writes all of the bytes, again after interrupted or partial writes; the failure says why.
Status<> write_all(int fd, std::string_view bytes);

// Reads to the end of the file, again after interrupted reads. Fails on a read error, and
// as soon as more than `limit` bytes have come (the rest is not read).
Result<std::string> read_all(int fd, std::size_t limit);

// One line on standard error in one write, so that it is not interleaved with other
// output: the prefix as it is, then the text with its control characters escaped
// (escape_controls). Every line that may carry text from outside is written so.
void write_error_line(std::string_view prefix, std::string_view text);

}  // namespace vantel
