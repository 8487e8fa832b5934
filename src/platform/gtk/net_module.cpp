// The private library's side: the relay and the updater behind one table.
#include "platform/gtk/net_module.h"

#include <utility>

#include "platform/gtk/net_build.h"
#include "relay/job.h"
#include "update/updater.h"

namespace {

// The captureless lambdas turn into the plain function pointers of NetModule. Initialisation goes
// by position, so the entries must stay in the struct's order.
const vantel::gtk::NetModule MODULE{
    vantel::gtk::NET_BUILD,
    [](std::string job, std::chrono::steady_clock::time_point asked) {
      return vantel::relay::run_relay_job(std::move(job), asked);
    },
    [] { return vantel::relay::probe_bridge(); },
    [](const std::string& address) { return vantel::update::fetch_manifest(address); },
    [](vantel::update::UpdateOffer offer, std::function<bool(vantel::update::UpdateOffer)> post_failed,
       std::function<bool()> post_quit) {
      return vantel::update::start_install(std::move(offer), std::move(post_failed), std::move(post_quit));
    },
};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it under NET_MODULE_ENTRY. The table is
// static and stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const vantel::gtk::NetModule* vantel_net_module() {
  return &MODULE;
}
