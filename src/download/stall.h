#pragma once
// The deadline of every transfer: a download that receives no byte for STALL_LIMIT has
// stalled and ends as a failed one. The limit counts from the transfer's start until the
// first byte, then from each byte; each transfer has its own.
#include <chrono>

namespace vantel::download {

inline constexpr std::chrono::seconds STALL_LIMIT{30};

// How long from `now` until a transfer whose last byte came (or which started) at `last`
// has stalled; zero when it has. A `now` before `last` counts as `last`.
std::chrono::milliseconds time_to_stall(std::chrono::steady_clock::time_point last,
                                        std::chrono::steady_clock::time_point now,
                                        std::chrono::milliseconds limit = STALL_LIMIT);

}  // namespace vantel::download
