#pragma once
// The rules of the Debian package's update through PackageKit, apart from the bus: what a
// transaction's end means, which reason a failure gives, which packages go into the update.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::update {

// PackageKit's enumerations (pk-enum.h), as they go over the bus.
inline constexpr std::uint32_t PK_EXIT_SUCCESS = 1;
inline constexpr std::uint32_t PK_EXIT_NEED_UNTRUSTED = 8;
inline constexpr std::uint32_t PK_ERROR_NO_NETWORK = 2;
inline constexpr std::uint32_t PK_ERROR_GPG_FAILURE = 5;
inline constexpr std::uint32_t PK_ERROR_BAD_GPG_SIGNATURE = 30;
inline constexpr std::uint32_t PK_ERROR_MISSING_GPG_SIGNATURE = 31;
inline constexpr std::uint32_t PK_ERROR_NOT_AUTHORIZED = 48;
inline constexpr std::uint32_t PK_ERROR_CANNOT_INSTALL_REPO_UNSIGNED = 50;
inline constexpr std::uint32_t PK_ERROR_CANNOT_UPDATE_REPO_UNSIGNED = 51;

// How one transaction ended, as its signals said.
struct TransactionEnd {
  std::uint32_t exit = 0;
  std::uint32_t error = 0;  // the last ErrorCode, 0 for none
  std::string details;      // that error's text
  bool vanished = false;    // PackageKit left the bus before Finished
};

// PackageKit's details on one line: runs of white space made one space, at most 400 bytes
// (cut at a character's start, "…" after a cut).
std::string details_line(std::string_view details);

// Whether the end says that apt refused a repository's signature (or the package is untrusted).
bool signature_refused(const TransactionEnd& end);

// The reason a failed transaction gives: "the user declined", "the computer is offline",
// "the repository's signature is refused: …", "the transaction failed: …".
std::string transaction_reason(const TransactionEnd& end);

// After the refresh: the reason the install stops there, or none when it goes on (it
// succeeded, or failed in a way that may leave the app's repository read: another source
// unreachable, say).
std::optional<std::string> refresh_stop_reason(const TransactionEnd& refresh);

// The reason when the offered version is not in the app's repository's index. A failed
// refresh is that reason only when its details name the repository (apt could not read
// it): "the repository could not be read: " and the lines of the details that name it;
// otherwise (another source's failure) the reason is the index's: "version V is not in the
// repository", without the other source's errors.
std::string missing_version_reason(std::string_view version, const std::optional<TransactionEnd>& failed_refresh,
                                   std::string_view repository);

// The package that configures apt for the app's repository (its sources file and key):
// the app's package name and "-apt-source".
std::string sources_package(std::string_view package);

// The version of the sources package the update takes along in the same transaction: the
// newest the repository's index has for `arch` (or "all"), when the installed one
// (`installed`, dpkg's version; empty when it is not installed) is older. None when it is
// not installed (the administrator removed it: it stays so), is current, or the index has
// none. A new key or address then reaches the shell's users with the app.
std::optional<std::string> sources_version_to_take(std::string_view index, std::string_view sources,
                                                   std::string_view arch, std::string_view installed);

}  // namespace vantel::update
