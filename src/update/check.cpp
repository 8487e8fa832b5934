/*
 * Makes a single update check: the manifest is fetched as text, then compared with the running
 * version. A failed fetch ends it without an offer, and its error text is dropped.
 */
#include "update/check.h"

#include "update/manifest.h"

namespace vantel::update {

std::optional<UpdateOffer> check_once(const std::string& address, std::string_view running_version,
                                      const HttpOptions& options, const std::function<bool()>& can_install) {
  const std::optional<std::string> body = fetch_manifest(address, options);
  if (!body) return std::nullopt;
  return offer_from_manifest(*body, running_version, can_install);
}

std::optional<std::string> fetch_manifest(const std::string& address, const HttpOptions& options) {
  auto body = http_get_text(address, MANIFEST_BODY_LIMIT, options);
  // Stands before the test of body so that it runs after a failed transfer too.
  release_thread_tls_state();  // the next check is hours away
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace vantel::update
