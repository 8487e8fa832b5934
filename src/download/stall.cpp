#include "download/stall.h"

namespace vantel::download {

std::chrono::milliseconds time_to_stall(std::chrono::steady_clock::time_point last,
                                        std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  if (now < last) now = last;
  const auto quiet = now - last;
  if (quiet >= limit) return std::chrono::milliseconds::zero();
  // Rounded up: a timer that fires on the rounded-down figure would find it not yet stalled.
  return std::chrono::ceil<std::chrono::milliseconds>(limit - quiet);
}

}  // namespace vantel::download
