#pragma once
// Download and verification of an update: the work directory, the archive with
// its SHA-256, the unpack and the signature check.
#include <filesystem>
#include <string>
#include <string_view>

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

// The start of a work directory's name: "vantel-update-", the version with
// every "/" replaced by "_", and "-". Six random letters and digits follow it,
// so that no one else can foresee the name and take it first.
Result<std::string> work_directory_stem(const std::string& version);

// Whether `name` is the stem followed by six letters or digits.
bool is_work_directory_name(std::string_view name, std::string_view stem);

// Accepts only a real directory (not a link to one) owned by this user that no
// one else may enter.
Status<> check_work_directory(const std::filesystem::path& dir);

// Clears this user's leftovers of earlier attempts at the same version (real
// directories of this user's; never a link, nor one holding a parked
// "old.app"), then creates a new directory under an unforeseeable name with
// owner-only permissions (the base with its missing parents as usual) and
// checks it. In a shared temporary directory nothing of another user's can
// redirect what is written there, nor block the install by taking the name.
Result<std::filesystem::path> prepare_work_directory(const std::filesystem::path& base, const std::string& version);

// The folder inside the work directory that the archive is unpacked into.
inline constexpr const char* UNPACK_FOLDER = "unpacked";

// The work directory and the verified new bundle inside it (in UNPACK_FOLDER).
struct Fetched {
  std::filesystem::path work_dir;
  std::filesystem::path bundle;
};

// The whole step: work directory, download with digest, digest test, the
// archive's listing checked (unpack.h), `ditto` unpack into UNPACK_FOLDER, the
// unpacked tree checked, bundle lookup there ("Vantel.app", then "Dralme.app",
// each only as a real folder, never a link) and `codesign` check.
Result<Fetched> fetch_and_verify(const UpdateOffer& offer);
// The same under a chosen temporary directory and HTTP options.
Result<Fetched> fetch_and_verify(const UpdateOffer& offer, const std::filesystem::path& temp_base,
                                 const HttpOptions& options);

}  // namespace vantel::update
