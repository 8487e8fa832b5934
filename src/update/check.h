#pragma once
// The update check: the manifest asked at start and then after every interval.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/http.h"
#include "update/offer.h"

namespace vantel::update {

// Time between the end of one check and the start of the next.
inline constexpr std::chrono::seconds CHECK_INTERVAL{21'600};

// One attempt: fetch and read the manifest; an offer when it names a version
// newer than `running_version`, with `install` from `can_install`. Every
// failure gives none.
std::optional<UpdateOffer> check_once(const std::string& address, std::string_view running_version,
                                      const HttpOptions& options, const std::function<bool()>& can_install);

// Starts the check thread: the first attempt at once, then one every
// CHECK_INTERVAL, each offer handed to `post` (whose failure is ignored). The
// thread runs until the process ends. False only when it cannot be started.
bool start_update_check(std::string address, std::function<bool(UpdateOffer)> post);

}  // namespace vantel::update
