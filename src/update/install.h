#pragma once
// The install: the install thread, the swap script it leaves behind, and the
// start-up rename of the older bundle name (see target.h).
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "update/offer.h"

namespace vantel::update {

// Run by `sh` with $1 the application's process id, $2 the install target, $3
// the new bundle and $4 the work directory. It waits for the application to
// end, parks the old bundle as "$4/old.app", copies the new one into place (or
// puts the old one back when the copy fails), starts whatever bundle is in
// place and removes the work directory, unless the parked bundle could not be
// put back: then the work directory stays, holding the only copy of the old
// application.
extern const std::string_view SWAP_SCRIPT;

// Writes SWAP_SCRIPT to `path` (created or truncated, not through a link).
Status<> write_swap_script(const std::filesystem::path& path);

// The install thread's steps up to and including the start of the detached swap
// shell. Success means the application must now quit.
Status<> run_install(const UpdateOffer& offer);

// Starts the install thread for the offer (state "installing"). The thread
// calls exactly one of the callbacks: `post_quit` once the swap shell runs, or
// `post_failed` with the offer in state "failed" after writing one "update: "
// line to standard error. False only when the thread cannot be started.
bool start_install(UpdateOffer offer, std::function<bool(UpdateOffer)> post_failed, std::function<bool()> post_quit);

}  // namespace vantel::update
