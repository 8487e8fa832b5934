#include "platform/gtk/services.h"

#include "build_settings.h"
#include "relay/job.h"
#include "update/updater.h"

namespace vantel::gtk {

void before_startup() { update::migrate_bundle_name(); }

Services real_services() {
  Services s;
  s.run_relay_job = [](std::string job) { return relay::run_relay_job(job); };
  s.probe_bridge = [] { return relay::probe_bridge(); };
  s.manifest_address = [] { return update::manifest_address(); };
  s.start_update_check = [](std::string address, std::function<bool(update::UpdateOffer)> post) {
    return update::start_update_check(std::move(address), std::move(post));
  };
  s.start_install = [](update::UpdateOffer offer, std::function<bool(update::UpdateOffer)> post_failed,
                       std::function<bool()> post_quit) {
    return update::start_install(std::move(offer), std::move(post_failed), std::move(post_quit));
  };
  s.download_page = build::DOWNLOAD_PAGE_URL;
  return s;
}

}  // namespace vantel::gtk
