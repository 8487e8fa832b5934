#pragma once
// The update of the installed Debian package through PackageKit, over the system bus with
// GIO. PackageKit asks the user's polkit agent for consent and lets apt fetch the package
// from the app's signed repository.
#include <string>

#include "common/result.h"
#include "update/offer.h"

namespace vantel::gtk {

// Whether PackageKit has its name on the system bus, or the bus can start it.
bool packagekit_available();

// Refreshes the package lists, checks that the app's repository holds exactly the offered
// version with the manifest's digest, and updates the package `package` to that version,
// trusted packages only; then checks that dpkg has it installed. Blocks until PackageKit
// has finished. Failure texts name the reason: "version V is not in the repository",
// "checksum … in the repository instead of …", "the repository's signature is refused: …",
// "the user declined", "the transaction failed: …".
Status<> packagekit_update(const update::UpdateOffer& offer, const std::string& package,
                           const std::string& repository);

}  // namespace vantel::gtk
