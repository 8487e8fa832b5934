#pragma once
// Whether the web view draws through the GPU. WebKit's compositing and its DMA-BUF
// renderer pay off with a GPU; on software GL (llvmpipe) they only cost start time and
// memory, and the page looks the same drawn without them.
#include <optional>
#include <string>

#include "common/text.h"

namespace vantel {

enum class Acceleration {
  Default,  // WebKit's own policy (accelerated where it can)
  Never,    // no compositing, no GL: the page is drawn in shared memory
};

// What the choice looks at. The environment part comes from read_acceleration_env; the
// platform layer fills in what it found under /dev/dri.
struct AccelerationInputs {
  std::optional<std::string> forced;          // VANTEL_HARDWARE_ACCELERATION
  std::optional<std::string> always_software; // LIBGL_ALWAYS_SOFTWARE (Mesa)
  std::optional<std::string> gallium_driver;  // GALLIUM_DRIVER (Mesa)
  bool render_node = false;                   // a DRM render node this user may open
};

struct AccelerationChoice {
  Acceleration acceleration = Acceleration::Default;
  std::string reason;   // one line for the log: why this one
  std::string warning;  // non-empty when VANTEL_HARDWARE_ACCELERATION was not understood
};

AccelerationInputs read_acceleration_env(EnvReader env = read_process_env);

// "on" and "off" (any case, or 1/0, yes/no, true/false) force the choice; "auto", empty
// or absent decide from the machine: no render node, or Mesa told to draw in software,
// means GL would run on the CPU, so the web view goes without it.
AccelerationChoice choose_acceleration(const AccelerationInputs& in);

}  // namespace vantel
