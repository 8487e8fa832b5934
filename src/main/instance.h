#pragma once
// One shell per user session. A launch registers the application id on the session bus:
// the first one owns it (the primary), a later one asks the primary to show its window
// and ends. This decides what a launch is from what registering found, so that no
// launch ever becomes a second primary beside one that does not answer.
#include <cstdint>
#include <optional>
#include <string>

namespace vantel {

// How long a later launch waits for the primary to answer its registration; the bus's
// own time-out for a call is 25 s. A primary that is busy starting still answers well
// within this.
inline constexpr int INSTANCE_ANSWER_MS = 5000;

enum class Registration {
  primary,  // this launch owns the id
  remote,   // another process owns it and answered
  failed,   // no answer in time, or the call failed
};

struct InstanceFacts {
  bool bus = true;  // a session bus could be reached
  Registration registration = Registration::primary;
  // After a failed registration: whether another process owns the id now.
  bool owned_by_other = false;
  int attempt = 1;  // 1 for the first registration, 2 for the one retry
};

enum class InstanceRole {
  primary,    // run, owning the id
  hand_over,  // the primary was asked to show its window: end
  refuse,     // the primary did not answer: say so and end, leaving it the one instance
  retry,      // the owner went away meanwhile: register once more
  alone,      // nothing on the bus to be one instance with: run without the id
};

InstanceRole instance_role(const InstanceFacts& facts);

// The line a refused launch writes to standard error; the owner's pid when the bus told it.
std::string refused_line(std::optional<std::uint32_t> owner_pid, int waited_ms);

}  // namespace vantel
