#include "common/worker_pool.h"

#include <utility>

#include "common/thread_start.h"

namespace vantel {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool WorkerPool::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  // A waiting worker for each queued piece of work: wake one. Otherwise start a
  // worker while there is room; at the limit the work waits for a busy one.
  if (queue_.size() <= waiting_) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  if (workers_.size() < max_workers_) {
    workers_.reserve(workers_.size() + 1);  // so that a started thread always finds its place
    if (auto worker = try_start_thread([this] { work_loop(); })) {
      workers_.push_back(std::move(*worker));
    } else if (workers_.empty()) {
      queue_.pop_back();
      return false;
    }
    // Otherwise the running workers will come to it.
  }
  return true;
}

void WorkerPool::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace vantel
