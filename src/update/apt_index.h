#pragma once
// An APT repository's package index (the "Packages" file that the signed Release names by
// its digest), as apt keeps it after a refresh: what it says of one version of a package.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/offer.h"

namespace vantel::update {

// The SHA256 field (in lower case) of the index's stanza for `package` at exactly `version`
// built for `arch` or for "all"; none when the index has no such stanza or it gives no
// digest. Stanzas are separated by blank lines; field names match in any letter case.
std::optional<std::string> index_digest(std::string_view index, std::string_view package, std::string_view version,
                                        std::string_view arch);

// The highest version (in the order of is_newer) of `package` that the index has for
// `arch` or "all"; none when it has none.
std::optional<std::string> newest_in_index(std::string_view index, std::string_view package, std::string_view arch);

// The offer's version must be in the index with the digest the manifest gave. Failure
// texts: "version V is not in the repository", and "checksum D in the repository instead
// of E" (D the index's digest, E the manifest's).
Status<> check_index_digest(std::string_view index, const UpdateOffer& offer, std::string_view package,
                            std::string_view arch);

// The Packages indexes apt holds for the repository at `repository` (apt's lists, verified
// against the signed Release at the last refresh), one after the other, as
// `apt-get indextargets` names them and apt-helper reads them (compressed or not). An empty
// address takes every repository's. Failure: the tools' failure text.
Result<std::string> apt_index_text(std::string_view repository);

}  // namespace vantel::update
