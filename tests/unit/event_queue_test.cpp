/*
 * Checks the queue that carries shell events from several posting threads to one reader. post runs
 * the waker when the queue turns from empty to non-empty, so the reader has to take until nothing
 * is left. After close, post returns false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "main/event_queue.h"

using namespace vantel;

TEST(EventQueue, KeepsEachWritersOrder) {
  EventQueue q;
  // Atomic because post runs the waker on the writers' threads.
  std::atomic<int> wakes{0};
  q.set_waker([&] { ++wakes; });
  constexpr int PER_THREAD = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) q.post(shell_event::Reply{std::to_string(t), static_cast<std::uint64_t>(i)});
    });
  std::vector<std::uint64_t> last(4, 0);
  std::vector<bool> seen_any(4, false);
  int got = 0;
  while (got < 4 * PER_THREAD) {
    auto e = q.take();
    if (!e) {
      std::this_thread::yield();
      continue;
    }
    const auto& r = std::get<shell_event::Reply>(*e);
    const int t = std::stoi(r.value);
    // Ids start at 0, so a writer's first event could not be greater than the initial last value.
    if (seen_any[t]) {
      EXPECT_GT(r.id, last[t]);
    }
    seen_any[t] = true;
    last[t] = r.id;
    ++got;
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(q.take().has_value());
  // How often the queue runs empty depends on timing, so just the minimum is certain.
  EXPECT_GE(wakes.load(), 1);
}

TEST(EventQueue, WakesOnceEachTimeItTurnsNonEmpty) {
  EventQueue q;
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  q.post(shell_event::Quit{});
  q.post(shell_event::Quit{});
  q.post(shell_event::Quit{});
  EXPECT_EQ(wakes, 1);  // the reader drains everything after one wake-up
  q.take();
  q.post(shell_event::Quit{});
  EXPECT_EQ(wakes, 1);  // still not empty: no new wake-up needed
  while (q.take()) {
  }
  q.post(shell_event::Quit{});
  EXPECT_EQ(wakes, 2);
}

TEST(EventQueue, PostingFailsOnlyAfterClose) {
  EventQueue q;
  EXPECT_TRUE(q.post(shell_event::Quit{}));
  q.close();
  EXPECT_FALSE(q.post(shell_event::Quit{}));
  EXPECT_FALSE(q.take().has_value());
}
