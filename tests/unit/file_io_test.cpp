#include "common/file_io.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <thread>

using vantel::read_all;
using vantel::write_all;

namespace {

// What read_all gives for `text` written into a pipe by another thread and then closed.
vantel::Result<std::string> through_pipe(const std::string& text, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // A reader that gives up makes the write fail with EPIPE; the signal that comes with
    // it stays blocked in this thread and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    (void)write_all(fds[1], text);
    ::close(fds[1]);
  });
  auto got = read_all(fds[0], limit);
  ::close(fds[0]);
  writer.join();
  return got;
}

}  // namespace

TEST(FileIo, ReadAllTakesEverythingUpToTheLimit) {
  const std::string big(300'000, 'x');  // more than a pipe holds, so it comes in several reads
  struct Case {
    std::string text;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"", 0, true},
      {"manifest", 8, true},
      {"manifest", 7, false},
      {big, big.size(), true},
      {big, big.size() - 1, false},
      {big, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes, limit " + std::to_string(c.limit));
    const auto got = through_pipe(c.text, c.limit);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(*got == c.text);
    }
  }
}

TEST(FileIo, ReadAllReportsAReadError) {
  const auto got = read_all(-1, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().empty());
}
