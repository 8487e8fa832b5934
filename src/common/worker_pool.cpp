#include "common/worker_pool.h"

#include <utility>

#include "common/thread_start.h"

namespace vantel {

WorkerPool::WorkerPool(std::size_t max_workers, std::size_t max_waiting, std::size_t max_bytes)
    : max_workers_(max_workers == 0 ? 1 : max_workers), max_waiting_(max_waiting), max_bytes_(max_bytes) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

WorkerPool::Submitted WorkerPool::submit(std::function<void()> work, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // As many as there are workers run; past them, max_waiting_ wait.
  if (held_ >= max_workers_ && held_ - max_workers_ >= max_waiting_) return Submitted::Full;
  if (bytes > max_bytes_ - held_bytes_) return Submitted::Full;
  queue_.push_back(Work{std::move(work), bytes});
  ++held_;
  held_bytes_ += bytes;
  // A waiting worker for each queued piece of work: wake one. Otherwise start a
  // worker while there is room; at the limit the work waits for a busy one.
  if (queue_.size() <= waiting_) {
    lock.unlock();
    wake_.notify_one();
    return Submitted::Queued;
  }
  if (workers_.size() < max_workers_) {
    workers_.reserve(workers_.size() + 1);  // so that a started thread always finds its place
    if (auto worker = try_start_thread([this] { work_loop(); })) {
      workers_.push_back(std::move(*worker));
    } else if (workers_.empty()) {
      --held_;
      held_bytes_ -= bytes;
      queue_.pop_back();
      return Submitted::NoThread;
    }
    // Otherwise the running workers will come to it.
  }
  return Submitted::Queued;
}

void WorkerPool::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work.run();
    work.run = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    --held_;
    held_bytes_ -= work.bytes;
  }
}

}  // namespace vantel
