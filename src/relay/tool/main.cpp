// vantel-relay: runs one relay job read from standard input against the local
// mail bridge and prints the result JSON, as the page would receive it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/json_tree.h"
#include "relay/job.h"
#include "relay/relay.h"

namespace {

constexpr std::string_view USAGE =
    "usage: vantel-relay          run the job read from standard input, print the result JSON\n"
    "       vantel-relay --probe  print \"true\" if the mail bridge listens on 127.0.0.1:1143, else \"false\"\n";

// How reading standard input came out.
enum class Input { Read, TooLong, Failed };

// All of standard input, read into a buffer that the job's reader may take apart: the
// message in it is then held once, not twice. A file's size is known before it is read;
// a pipe's is not, so room for the longest job is reserved (address space only, its
// pages untouched) and the text grows into it with nothing copied, the room cleared
// ahead of it doubling up to one pipe's worth. Input longer than the longest job is not
// read on; memory that cannot be had throws std::bad_alloc.
Input read_job(int fd, vantel::relay::JobBuffer& out) {
  using vantel::relay::JOB_HEADROOM;
  using vantel::relay::MAX_JOB_TEXT;
  constexpr std::size_t PIPE_SIZE = 1 << 20;
  // One byte more than a job may hold: a longer input shows without being read further.
  constexpr std::size_t MOST = MAX_JOB_TEXT + 1;
  std::size_t room = 1 << 16;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > MAX_JOB_TEXT) return Input::TooLong;
    room = static_cast<std::size_t>(st.st_size) + 1;  // +1: the end shows without another growth
  } else {
    // A larger pipe lets a big job through in far fewer reads, each a wake-up of the
    // writer and of this process. Refused: the default stays.
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE));
    try {
      out.bytes.reserve(JOB_HEADROOM + MOST + vantel::json::TEXT_PADDING);
    } catch (const std::bad_alloc&) {
      // No address space to spare: the text grows geometrically instead, copied as it grows.
    }
  }
  out.bytes.assign(JOB_HEADROOM + room + vantel::json::TEXT_PADDING, '\0');
  out.size = 0;
  for (;;) {
    if (out.size == room) {
      if (room == MOST) return Input::TooLong;
      room = std::min(room + std::min(room, PIPE_SIZE), MOST);
      out.bytes.resize(JOB_HEADROOM + room + vantel::json::TEXT_PADDING, '\0');
    }
    const ssize_t n = ::read(fd, out.bytes.data() + JOB_HEADROOM + out.size, room - out.size);
    if (n > 0) {
      out.size += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return out.size > MAX_JOB_TEXT ? Input::TooLong : Input::Read;
    if (errno == EINTR) continue;
    return Input::Failed;
  }
}

int cannot_read(std::string_view why) {
  std::cerr << "vantel-relay: cannot read the job from standard input: " << why << "\n";
  return 1;
}

int cannot_write() {
  std::cerr << "vantel-relay: cannot write the result\n";
  return 1;
}

int print_line(const std::string& text) {
  if (!vantel::write_all(STDOUT_FILENO, text).ok() || !vantel::write_all(STDOUT_FILENO, "\n").ok()) return cannot_write();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must show up as a write error, not kill the tool.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc == 1) {
    vantel::relay::JobBuffer job;
    try {
      switch (read_job(STDIN_FILENO, job)) {
        case Input::Read:
          break;
        case Input::TooLong:
          return cannot_read("longer than the longest job (64 MiB)");
        case Input::Failed:
          return cannot_read(std::strerror(errno));
      }
    } catch (const std::bad_alloc&) {
      return cannot_read("not enough memory");
    }
    try {
      vantel::relay::RelayResult result = vantel::relay::run_job(std::move(job), vantel::relay::RelaySettings{});
      // Written as it is encoded: the whole text is never held.
      const bool written = vantel::relay::write_result_pieces(
          std::move(result), [](std::string_view piece) { return vantel::write_all(STDOUT_FILENO, piece).ok(); });
      if (!written || !vantel::write_all(STDOUT_FILENO, "\n").ok()) return cannot_write();
    } catch (const std::bad_alloc&) {
      std::cerr << "vantel-relay: not enough memory to run the job\n";
      return 1;
    }
    return 0;
  }
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--probe") return print_line(vantel::relay::probe_bridge());
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::cout << USAGE << std::flush;
    return 0;
  }
  std::cerr << USAGE;
  return 2;
}
