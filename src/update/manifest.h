#pragma once
// The manifest: where it lives, what it holds, and the order of version texts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "update/offer.h"

namespace vantel::update {

// The record read from the manifest document.
struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  bool operator==(const Manifest&) const = default;
};

// A manifest body longer than this is refused.
inline constexpr std::size_t MANIFEST_BODY_LIMIT = 10'485'760;

// VANTEL_UPDATE_URL (or the download page) without its trailing slashes, then
// "/desktop-<platform word>.json".
std::string manifest_address(vantel::EnvReader env = vantel::read_process_env);

// An object with the string members version, url and sha256 (other members
// skipped, one of the three given twice refused), or an array of exactly three
// strings in that order. Only whitespace may surround the value.
Result<Manifest> parse_manifest(std::string_view body);

// Dotted pieces as unsigned 64-bit numbers; a piece that is not an optional "+"
// and digits fitting 64 bits counts as 0.
std::vector<std::uint64_t> version_parts(std::string_view version);

// True when the candidate orders strictly after the running version: the first
// unequal piece decides, otherwise the longer list is newer.
bool is_newer(std::string_view candidate, std::string_view running);

// The offer for a manifest: sha256 in lower case, state "available".
UpdateOffer make_offer(const Manifest& manifest, bool install);

// What a fetched manifest text offers: an offer when it reads as a manifest naming a
// version newer than `running_version`, with `install` from `can_install` (asked only
// then); nothing otherwise, nor when the version or the address holds a control character
// (or a byte that is not UTF-8).
std::optional<UpdateOffer> offer_from_manifest(std::string_view body, std::string_view running_version,
                                               const std::function<bool()>& can_install);

}  // namespace vantel::update
