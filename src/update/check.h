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

// The manifest text at `address`, fetched over HTTP; nothing on any failure.
std::optional<std::string> fetch_manifest(const std::string& address,
                                          const HttpOptions& options = manifest_http_options());

// One attempt: fetch and read the manifest; an offer when it names a version
// newer than `running_version`, with `install` from `can_install`. Every
// failure gives none.
std::optional<UpdateOffer> check_once(const std::string& address, std::string_view running_version,
                                      const HttpOptions& options, const std::function<bool()>& can_install);

// Fetches the manifest text at an address (fetch_manifest, or the shell's fetch in a
// child process); nothing on any failure.
using ManifestFetch = std::function<std::optional<std::string>(const std::string& address)>;

// Starts the check thread: the first attempt at once, then one every
// CHECK_INTERVAL, each fetched with `fetch`, each offer handed to `post` (whose
// failure is ignored), its `install` from `can_install` (by default: whether
// install_target() names a bundle). The thread runs until the process ends. False
// only when it cannot be started. (check_loop.cpp: it calls no HTTP itself, so a
// program that fetches elsewhere links none.)
bool start_check_loop(std::string address, ManifestFetch fetch, std::function<bool(UpdateOffer)> post,
                      std::function<bool()> can_install = nullptr);

}  // namespace vantel::update
