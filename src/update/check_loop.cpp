#include <thread>

#include "build_settings.h"
#include "common/thread_start.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/target.h"

namespace vantel::update {

bool start_check_loop(std::string address, ManifestFetch fetch, std::function<bool(UpdateOffer)> post,
                      std::function<bool()> can_install) {
  if (!can_install) can_install = [] { return install_target().has_value(); };
  return start_detached([address = std::move(address), fetch = std::move(fetch), post = std::move(post),
                         can_install = std::move(can_install)] {
    for (;;) {
      if (std::optional<std::string> body = fetch(address)) {
        auto offer = offer_from_manifest(*body, vantel::build::APP_VERSION, can_install);
        if (offer) post(std::move(*offer));
      }
      std::this_thread::sleep_for(CHECK_INTERVAL);  // resumes after a signal for the time left
    }
  });
}

}  // namespace vantel::update
