#include "update/check.h"

#include <thread>

#include "build_settings.h"
#include "common/thread_start.h"
#include "update/manifest.h"
#include "update/target.h"

namespace vantel::update {

std::optional<UpdateOffer> check_once(const std::string& address, std::string_view running_version,
                                      const HttpOptions& options, const std::function<bool()>& can_install) {
  auto body = http_get_text(address, MANIFEST_BODY_LIMIT, options);
  if (!body) return std::nullopt;
  auto manifest = parse_manifest(*body);
  if (!manifest) return std::nullopt;
  if (!is_newer(manifest->version, running_version)) return std::nullopt;
  return make_offer(*manifest, can_install());
}

bool start_update_check(std::string address, std::function<bool(UpdateOffer)> post) {
  return start_detached([address = std::move(address), post = std::move(post)] {
    for (;;) {
      auto offer = check_once(address, vantel::build::APP_VERSION, manifest_http_options(),
                              [] { return install_target().has_value(); });
      release_thread_tls_state();  // six hours asleep need none of it
      if (offer) post(std::move(*offer));
      std::this_thread::sleep_for(CHECK_INTERVAL);  // resumes after a signal for the time left
    }
  });
}

}  // namespace vantel::update
