#include "main/instance.h"

namespace vantel {

InstanceRole instance_role(const InstanceFacts& facts) {
  // Without a bus no other launch can find this one either.
  if (!facts.bus) return InstanceRole::alone;
  switch (facts.registration) {
    case Registration::primary:
      return InstanceRole::primary;
    case Registration::remote:
      return InstanceRole::hand_over;
    case Registration::failed:
      break;
  }
  // A process that owns the id but did not answer is the one instance still (stopped,
  // or its loop held up): running beside it would give two windows and two tray items.
  if (facts.owned_by_other) return InstanceRole::refuse;
  // The owner ended between the bus's answer and ours: the id is free now.
  if (facts.attempt < 2) return InstanceRole::retry;
  return InstanceRole::alone;
}

std::string refused_line(std::optional<std::uint32_t> owner_pid, int waited_ms) {
  // Built by appending: GCC 12's -O3 build takes `"literal" + std::string` for an
  // overlapping copy and warns.
  std::string line = "vantel: the running instance ";
  if (owner_pid) line.append("(pid ").append(std::to_string(*owner_pid)).append(") ");
  const int tenths = (waited_ms + 50) / 100;
  line.append("did not answer within ").append(std::to_string(tenths / 10));
  if (tenths % 10) line.append(".").append(std::to_string(tenths % 10));
  return line.append(" s; not starting a second one");
}

}  // namespace vantel
