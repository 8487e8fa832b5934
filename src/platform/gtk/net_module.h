#pragma once
// The relay and the updater live in a private library of their own (libvantel-net.so)
// with the TLS and HTTP libraries they need, so the shell's start, up to the first
// paint, neither loads nor relocates them. The shell opens it on first use.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "update/offer.h"

namespace vantel::gtk {

struct NetModule {
  // The build of the shell the library was made with: a library left behind by another
  // build is refused rather than called with types it may lay out differently.
  const char* build;
  // `asked`: when the page asked for the job (its deadline runs from then).
  std::string (*run_relay_job)(std::string job, std::chrono::steady_clock::time_point asked);
  std::string (*probe_bridge)();
  std::optional<std::string> (*fetch_manifest)(const std::string& address);
  bool (*start_install)(update::UpdateOffer offer, std::function<bool(update::UpdateOffer)> post_failed,
                        std::function<bool()> post_quit);
};

// The one symbol the library exports.
inline constexpr const char* NET_MODULE_ENTRY = "vantel_net_module";
using NetModuleEntry = const NetModule* (*)();

}  // namespace vantel::gtk
