#pragma once
// Making a thread can fail when the process has run out of threads or memory.
// These turn that into a value, so each caller decides what a missing thread
// means (the shell ends, a pool lets its running workers take the work) and no
// exception leaves the module that asked.
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace vantel {

// A new thread running the work, or nothing when no thread could be made: the
// system refused one (std::system_error) or the thread's own state could not be
// allocated (std::bad_alloc).
template <typename Work>
std::optional<std::thread> try_start_thread(Work&& work) {
  try {
    return std::thread(std::forward<Work>(work));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs the work on a thread that nobody joins: for work that lives until the
// process ends (the update check) or that ends by posting to the loop (the
// install), so it must own everything it uses. False when no thread could be
// made; the work has not run then.
template <typename Work>
bool start_detached(Work&& work) {
  auto thread = try_start_thread(std::forward<Work>(work));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace vantel
