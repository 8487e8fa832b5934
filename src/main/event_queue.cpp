#include "main/event_queue.h"

namespace vantel {

void EventQueue::set_waker(Waker waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

bool EventQueue::post(ShellEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  const bool was_empty = events_.empty();
  events_.push_back(std::move(event));
  // Only the transition from empty needs a wake-up: the reader drains until empty,
  // and the emptiness test and the push happen under the same lock as take().
  if (was_empty && waker_) waker_();
  return true;
}

std::optional<ShellEvent> EventQueue::take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  ShellEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

}  // namespace vantel
