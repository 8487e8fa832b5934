#include "common/file_io.h"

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

}  // namespace vantel
