/*
 * Holds one mutex-guarded copy of the environment; launch tokens are filtered out on each read, so
 * the stored copy still contains them.
 */
#include "common/environment.h"

#include <mutex>
#include <optional>
#include <string_view>

extern char** environ;

namespace vantel {

namespace {

std::mutex kept_mutex;
std::optional<std::vector<std::string>> kept;

std::vector<std::string> entries_of(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

void keep_start_environment(char** env) {
  // Copied before locking, so the mutex is held only for the move.
  std::vector<std::string> copy = entries_of(env != nullptr ? env : environ);
  std::lock_guard lock(kept_mutex);
  kept = std::move(copy);
}

bool start_environment_kept() {
  std::lock_guard lock(kept_mutex);
  return kept.has_value();
}

std::vector<std::string> start_environment() {
  std::vector<std::string> entries;
  {
    std::lock_guard lock(kept_mutex);
    // A kept but empty list comes back empty; only the unset optional falls back to environ.
    entries = kept ? *kept : entries_of(environ);
  }
  return without_launch_tokens(std::move(entries));
}

std::vector<std::string> without_launch_tokens(std::vector<std::string> entries) {
  std::vector<std::string> out;
  for (auto& entry : entries) {
    // The first '=' ends the name: "A=b=c" is named A, and "=x" has an empty name and stays.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (name == "XDG_ACTIVATION_TOKEN" || name == "DESKTOP_STARTUP_ID") continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vantel
