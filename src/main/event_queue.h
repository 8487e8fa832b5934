#pragma once
// The queue behind the event-loop proxy: many writers, one reader (the main thread).
// Posting never blocks; it fails only once the loop has ended and closed the queue.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "main/shell_event.h"

namespace vantel {

class EventQueue {
 public:
  // Called (from the posting thread) when the queue turns non-empty, so the loop wakes.
  using Waker = std::function<void()>;

  void set_waker(Waker waker);
  // Appends the event; false once the queue is closed.
  bool post(ShellEvent event);
  // The oldest event, or nothing when the queue is empty. Main thread only.
  std::optional<ShellEvent> take();
  // Ends posting for good; events still queued are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::deque<ShellEvent> events_;
  bool closed_ = false;
  Waker waker_;
};

// A proxy clone is a shared handle on the one queue.
using Proxy = std::shared_ptr<EventQueue>;

}  // namespace vantel
