// The worker pool's bounds: work past the workers and the waiting room, or past the bytes
// it may hold, is refused at once and never runs; what was taken all runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using vantel::WorkerPool;
using Submitted = WorkerPool::Submitted;

// Work that blocks until the gate opens, counting how often it ran.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  std::function<void()> work() {
    return [this] {
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return open; });
      ++ran;
    };
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_ran(int n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (ran.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return ran.load() == n;
  }
};

// Work counts against the bounds until a worker is done with it, a moment after the work
// itself returns: submits until there is room, for a while.
Submitted submit_once_room(WorkerPool& pool, const std::function<void()>& work, std::size_t bytes = 0) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const Submitted s = pool.submit(work, bytes);
    if (s != Submitted::Full || std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(WorkerPool, WorkPastTheWorkersAndTheWaitingRoomIsRefused) {
  Gate gate;
  {
    WorkerPool pool(2, 3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.submit(gate.work()), Submitted::Queued) << i;
    EXPECT_EQ(pool.submit(gate.work()), Submitted::Full);
    gate.release();
    EXPECT_TRUE(gate.wait_ran(5));
    // Once the work has run there is room again.
    EXPECT_EQ(submit_once_room(pool, gate.work()), Submitted::Queued);
    EXPECT_TRUE(gate.wait_ran(6));
  }
  EXPECT_EQ(gate.ran.load(), 6);
}

TEST(WorkerPool, TheBytesOfWorkQueuedAndRunningAreBounded) {
  Gate gate;
  {
    WorkerPool pool(1, WorkerPool::UNBOUNDED, 100);
    EXPECT_EQ(pool.submit(gate.work(), 60), Submitted::Queued);  // runs, and still counts
    EXPECT_EQ(pool.submit(gate.work(), 50), Submitted::Full);
    EXPECT_EQ(pool.submit(gate.work(), 40), Submitted::Queued);  // exactly 100
    EXPECT_EQ(pool.submit(gate.work(), 1), Submitted::Full);
    EXPECT_EQ(pool.submit(gate.work(), 0), Submitted::Queued);
    gate.release();
    EXPECT_TRUE(gate.wait_ran(3));
    EXPECT_EQ(submit_once_room(pool, gate.work(), 100), Submitted::Queued);
    EXPECT_EQ(pool.submit(gate.work(), 101), Submitted::Full);  // more than the pool ever holds
    EXPECT_TRUE(gate.wait_ran(4));
  }
  EXPECT_EQ(gate.ran.load(), 4);
}

}  // namespace
