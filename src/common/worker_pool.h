#pragma once
// A fixed number of worker threads taking work from one queue, for work that the
// page can ask for as often as it likes (relay jobs and probes): a flood of requests
// waits in the queue instead of making a thread each, so the page cannot exhaust
// the process's threads. Workers start when work arrives, up to the limit, and stay.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantel {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers);
  // Drops the work still queued and waits for the work that is running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the work; it runs on a worker in the order given. False (and the work
  // dropped) only when no worker runs and none can be started.
  bool submit(std::function<void()> work);

 private:
  void work_loop();

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t waiting_ = 0;  // workers blocked in wake_, ready for queued work
  bool stopping_ = false;
};

}  // namespace vantel
