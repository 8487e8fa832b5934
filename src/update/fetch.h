#pragma once
// Download and verification of an update: the work directory, the archive with
// its SHA-256, the unpack and the signature check.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/text.h"
#include "update/http.h"
#include "update/offer.h"

namespace vantel::update {

// The code requirement the new bundle's signature must meet.
extern const std::string SIGNING_REQUIREMENT;

// TMPDIR when it is set to something (a relative value taken from the current
// directory), otherwise the system's per-user temporary directory, otherwise /tmp.
std::filesystem::path system_temp_dir(vantel::EnvReader env = vantel::read_process_env);

// "vantel-update-" and the version with every "/" replaced by "_", inside `base`.
Result<std::filesystem::path> work_directory(const std::filesystem::path& base, const std::string& version);

// Accepts only a real directory (not a link to one) owned by this user that no
// one else may enter.
Status<> check_work_directory(const std::filesystem::path& dir);

// Removes whatever stands at the work directory's path, then creates it fresh
// with owner-only permissions (the base with its missing parents as usual) and
// checks it. In a shared temporary directory nothing of another user's can
// redirect what is written there.
Result<std::filesystem::path> prepare_work_directory(const std::filesystem::path& base, const std::string& version);

// The folder inside the work directory that the archive is unpacked into.
inline constexpr const char* UNPACK_FOLDER = "unpacked";

// The work directory and the verified new bundle inside it (in UNPACK_FOLDER).
struct Fetched {
  std::filesystem::path work_dir;
  std::filesystem::path bundle;
};

// The whole step: work directory, download with digest, digest test, `ditto`
// unpack into UNPACK_FOLDER, bundle lookup there ("Vantel.app", then
// "Dralme.app") and `codesign` check.
Result<Fetched> fetch_and_verify(const UpdateOffer& offer);
// The same under a chosen temporary directory and HTTP options.
Result<Fetched> fetch_and_verify(const UpdateOffer& offer, const std::filesystem::path& temp_base,
                                 const HttpOptions& options);

}  // namespace vantel::update
