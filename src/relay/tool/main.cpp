// vantel-relay: runs one relay job read from standard input against the local
// mail bridge and prints the result JSON, as the page would receive it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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

// A growing block of bytes that is not zero-filled before it is read into:
// realloc grows it geometrically and, for large blocks, remaps the pages
// instead of copying them. The text is always followed by the padding the
// JSON reader may read past its end, so the reader takes it where it lies.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  // Room for `room` bytes of text.
  bool grow_to(std::size_t room) {
    void* bigger = std::realloc(data_, room + vantel::json::TEXT_PADDING);
    if (bigger == nullptr) return false;
    data_ = static_cast<char*>(bigger);
    room_ = room;
    return true;
  }
  // Clears the padding after the text read so far (its bytes are read, though never used).
  void seal() { std::memset(end(), 0, vantel::json::TEXT_PADDING); }
  void release() {
    std::free(data_);
    data_ = nullptr;
    room_ = used_ = 0;
  }
  char* end() { return data_ + used_; }
  std::size_t left() const { return room_ - used_; }
  std::size_t room() const { return room_; }
  void advance(std::size_t n) { used_ += n; }
  std::string_view text() const { return {data_, used_}; }

 private:
  char* data_ = nullptr;
  std::size_t room_ = 0;
  std::size_t used_ = 0;
};

// All of standard input when its size is not known first (a pipe), in large reads;
// false on a read error.
bool read_all(int fd, InputBuffer& out) {
  std::size_t room = 1 << 16;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A larger pipe lets a big job through in far fewer reads, each a
    // wake-up of the writer and of this process. Refused: the default stays.
    (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  if (!out.grow_to(room)) return false;
  for (;;) {
    if (out.left() == 0 && !out.grow_to(out.room() * 2)) return false;
    const ssize_t n = ::read(fd, out.end(), out.left());
    if (n > 0) {
      out.advance(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      out.seal();
      return true;
    }
    if (errno == EINTR) continue;
    return false;
  }
}

// A job in a file, whose size is known before it is read, goes into a buffer that its
// reader may take apart: the message in it is then held once, not twice.
bool read_file_job(int fd, std::size_t size, vantel::relay::JobBuffer& out) {
  using vantel::relay::JOB_HEADROOM;
  std::size_t room = size + 1;  // +1: the end shows without another growth
  out.bytes.assign(JOB_HEADROOM + room + vantel::json::TEXT_PADDING, '\0');
  out.size = 0;
  for (;;) {
    if (out.size == room) {  // the file grew while it was read
      room *= 2;
      out.bytes.resize(JOB_HEADROOM + room + vantel::json::TEXT_PADDING, '\0');
    }
    const ssize_t n = ::read(fd, out.bytes.data() + JOB_HEADROOM + out.size, room - out.size);
    if (n > 0) {
      out.size += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

int cannot_read() {
  std::cerr << "vantel-relay: cannot read the job from standard input\n";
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
    vantel::relay::RelayResult result;
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      vantel::relay::JobBuffer job;
      if (!read_file_job(STDIN_FILENO, static_cast<std::size_t>(st.st_size), job)) return cannot_read();
      result = vantel::relay::run_job(std::move(job), vantel::relay::RelaySettings{});
    } else {
      InputBuffer job;
      if (!read_all(STDIN_FILENO, job)) return cannot_read();
      result = vantel::relay::run_job(job.text(), vantel::relay::RelaySettings{}, vantel::relay::JobPadding::Present);
    }
    // Written as it is encoded: the whole text is never held.
    const bool written = vantel::relay::write_result_pieces(
        std::move(result), [](std::string_view piece) { return vantel::write_all(STDOUT_FILENO, piece).ok(); });
    if (!written || !vantel::write_all(STDOUT_FILENO, "\n").ok()) return cannot_write();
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
