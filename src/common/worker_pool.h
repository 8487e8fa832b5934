#pragma once
// A fixed number of worker threads taking work from one queue, for work that the
// page can ask for as often as it likes (relay jobs): a flood of requests waits in
// the queue instead of making a thread each, so the page cannot exhaust the
// process's threads, and the queue itself has bounds, so it cannot exhaust memory
// either. Workers start when work arrives, up to the limit, and stay.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace vantel {

class WorkerPool {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  // Besides the work that max_workers run, at most `max_waiting` pieces of work wait,
  // and the work queued and running holds at most `max_bytes` (each piece's size as
  // submit is told it).
  explicit WorkerPool(std::size_t max_workers, std::size_t max_waiting = UNBOUNDED, std::size_t max_bytes = UNBOUNDED);
  // Drops the work still queued and waits for the work that is running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Submitted {
    Queued,    // it runs on a worker, in the order given
    Full,      // dropped: a bound would be passed
    NoThread,  // dropped: no worker runs and none can be started
  };
  // `bytes`: what the work holds until it has run, counted against max_bytes.
  Submitted submit(std::function<void()> work, std::size_t bytes = 0);

 private:
  struct Work {
    std::function<void()> run;
    std::size_t bytes;
  };
  void work_loop();

  const std::size_t max_workers_;
  const std::size_t max_waiting_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::vector<std::thread> workers_;
  std::size_t waiting_ = 0;  // workers blocked in wake_, ready for queued work
  std::size_t held_ = 0;        // pieces of work queued and running
  std::size_t held_bytes_ = 0;  // what they hold
  bool stopping_ = false;
};

}  // namespace vantel
