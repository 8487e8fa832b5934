/*
 * Loops over raw read and write calls until all bytes are moved, turning errno into the failure's
 * text.
 */
#include "common/file_io.h"
#include "common/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantel {

Status<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    if (n == 0) return text;
    // text never grows past limit, so the subtraction cannot wrap: with limit 10 and 8 bytes held,
    // a chunk of 2 is kept and one of 3 fails.
    if (static_cast<std::size_t>(n) > limit - text.size()) return fail(std::string("more than the limit"));
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

void write_error_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += escape_controls(text);
  // Added after the escaping, so it stays a real line end.
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace vantel
