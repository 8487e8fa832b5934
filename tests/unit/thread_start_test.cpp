#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/thread_start.h"
#include "common/worker_pool.h"

namespace {

using vantel::start_detached;

struct Ran {
  bool after_return;  // the caller had gone on before the work finished
  std::thread::id on;
  int value;
};

TEST(ThreadStart, DetachedWorkOwnsItsStateAndRunsAfterTheCallReturns) {
  std::promise<void> returned;
  std::promise<Ran> ran;
  std::future<Ran> result = ran.get_future();
  // A move-only capture: the work itself goes to the thread, not a copy of it.
  const bool started = start_detached([owned = std::make_unique<int>(41), returned = returned.get_future(),
                                       ran = std::move(ran)]() mutable {
    // A start that waited for the work would hold this back for the whole wait.
    const bool after_return = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ran.set_value({after_return, std::this_thread::get_id(), *owned + 1});
  });
  ASSERT_TRUE(started);
  returned.set_value();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Ran r = result.get();
  EXPECT_TRUE(r.after_return);
  EXPECT_NE(r.on, std::this_thread::get_id());
  EXPECT_EQ(r.value, 42);
}

// In a child process whose new threads all need a stack larger than any process's
// address space (2^60 bytes; user space is 2^47 here), so no overcommit setting lets one
// be made: every way of starting a thread reports the failure as a value and the work
// never runs. The exit code names the first step that went wrong.
int start_without_threads() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 10;
  if (pthread_attr_setstacksize(&attr, std::size_t{1} << 60) != 0) return 11;
  if (pthread_setattr_default_np(&attr) != 0) return 12;
  pthread_attr_destroy(&attr);

  std::atomic<int> runs{0};
  if (vantel::try_start_thread([&] { ++runs; })) return 20;
  if (start_detached([&] { ++runs; })) return 21;
  {
    vantel::WorkerPool pool(2);
    if (pool.submit([&] { ++runs; }) != vantel::WorkerPool::Submitted::NoThread) return 22;
  }
  return runs.load() == 0 ? 0 : 23;
}

TEST(ThreadStart, NoThreadToBeHadIsAnAnswerNotAnException) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(start_without_threads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
