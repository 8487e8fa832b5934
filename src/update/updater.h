#pragma once
// Everything the event loop and start-up call of the updater.
#include "update/check.h"     // start_check_loop, fetch_manifest, CHECK_INTERVAL
#include "update/install.h"   // start_install
#include "update/manifest.h"  // manifest_address
#include "update/offer.h"     // UpdateOffer and the main-thread rules
#include "update/target.h"    // install_target, migrate_bundle_name
