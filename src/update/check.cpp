#include "update/check.h"

#include "update/manifest.h"

namespace vantel::update {

std::optional<UpdateOffer> check_once(const std::string& address, std::string_view running_version,
                                      const HttpOptions& options, const std::function<bool()>& can_install) {
  auto body = http_get_text(address, MANIFEST_BODY_LIMIT, options);
  if (!body) return std::nullopt;
  return offer_from_manifest(*body, running_version, can_install);
}

std::optional<std::string> fetch_manifest(const std::string& address) {
  auto body = http_get_text(address, MANIFEST_BODY_LIMIT, manifest_http_options());
  release_thread_tls_state();  // the next check is hours away
  if (!body) return std::nullopt;
  return std::move(*body);
}

bool start_update_check(std::string address, std::function<bool(UpdateOffer)> post) {
  return start_check_loop(std::move(address), fetch_manifest, std::move(post));
}

}  // namespace vantel::update
