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
  const std::string who = owner_pid ? "(pid " + std::to_string(*owner_pid) + ") " : "";
  const int tenths = (waited_ms + 50) / 100;
  const std::string seconds = std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
  return "vantel: the running instance " + who + "did not answer within " + seconds +
         " s; not starting a second one";
}

}  // namespace vantel
