// The update manifest, as the server sends it, goes through parse_manifest.
// Its own stream reader is checked against the shared JSON tree: whenever the
// tree reads the body, the manifest is read exactly when the tree holds an
// object with each of version, url and sha256 once and as a string, or an array
// of three strings, and then it holds those strings. A manifest that reads is
// written back in both forms and reads the same, and the offer made of it
// shows the page its version.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "common/json_tree.h"
#include "fuzz_check.h"
#include "update/manifest.h"

using namespace vantel;
using update::Manifest;

namespace {

std::optional<Manifest> expected_from(const json::Value& doc) {
  Manifest m;
  std::string* slots[] = {&m.version, &m.url, &m.sha256};
  if (doc.is_array()) {
    if (doc.items.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!doc.items[i].is_string()) return std::nullopt;
      *slots[i] = doc.items[i].s;
    }
    return m;
  }
  if (!doc.is_object()) return std::nullopt;
  const char* names[] = {"version", "url", "sha256"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (doc.count(names[i]) != 1 || !doc.find(names[i])->is_string()) return std::nullopt;
    *slots[i] = doc.find(names[i])->s;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz_text(data, size);
  const auto manifest = update::parse_manifest(body);

  const auto tree = json::parse(body);
  if (tree) {
    const std::optional<Manifest> want = expected_from(*tree);
    FUZZ_CHECK(manifest.ok() == want.has_value());
    if (want) FUZZ_CHECK(*manifest == *want);
  } else if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos ||
             !nlohmann::json::accept(body)) {
    // The tree refuses only one more thing: nesting deeper than it goes.
    FUZZ_CHECK(!manifest.ok());
  }
  if (!manifest) return 0;

  const std::string v = json_string(manifest->version), u = json_string(manifest->url),
                    h = json_string(manifest->sha256);
  for (const std::string& written : {"{\"sha256\":" + h + ",\"url\":" + u + ",\"version\":" + v + "}",
                                     " [" + v + ",\n" + u + ",\t" + h + "]\r\n"}) {
    const auto again = update::parse_manifest(written);
    FUZZ_CHECK(again.ok() && *again == *manifest);
  }

  for (const bool install : {false, true}) {
    const update::UpdateOffer offer = update::make_offer(*manifest, install);
    FUZZ_CHECK(offer.version == manifest->version && offer.url == manifest->url && offer.install == install);
    FUZZ_CHECK(offer.sha256.size() == manifest->sha256.size());
    for (std::size_t i = 0; i < offer.sha256.size(); ++i) {
      const char c = manifest->sha256[i];
      FUZZ_CHECK(offer.sha256[i] == (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    auto shown = nlohmann::json::parse(update::offer_json(offer), nullptr, false);
    FUZZ_CHECK(shown.is_object() && shown.size() == 3);
    FUZZ_CHECK(shown["version"] == manifest->version && shown["install"] == install && shown["state"] == "available");
  }
  return 0;
}
