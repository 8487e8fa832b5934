#pragma once
// Where this copy of the application lives, and whether it may replace itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantel::update {

// The bundle an install would replace: the directory three levels above the
// running executable, when it ends in ".app", is not on "/Volumes/" nor under
// "/AppTranslocation/", and `test -w` accepts its parent directory. None otherwise.
std::optional<std::string> install_target();
// The same rule for a given executable path.
std::optional<std::string> install_target(const std::filesystem::path& executable);

// A bundle still named "Dralme.app" becomes "Vantel.app" when nothing stands
// under that name beside it. Every failure is ignored.
void migrate_bundle_name();
// The same for a given install target (none: nothing happens).
void migrate_bundle_name(const std::optional<std::string>& target);

// The text rules for a candidate bundle path: ends in ".app", not on "/Volumes/",
// not under "/AppTranslocation/" (the system's copy of a quarantined download).
bool installable_location(std::string_view path_text);

// The running executable, made canonical; none when it cannot be determined.
std::optional<std::filesystem::path> running_executable();

// How an accepted offer is installed: the bundle replaced in place by the swap script; the
// Debian package updated from the app's repository through PackageKit; or not at all (the
// page's update message then opens the download page).
enum class InstallWay { Bundle, Package, None };

// What the way depends on, as found when the offer is made and again when it is accepted.
struct InstallFacts {
  bool bundle = false;      // install_target() names a bundle
  bool packaged = false;    // the package manager owns the running executable
  bool packagekit = false;  // PackageKit answers on the system bus (or is activatable there)
  bool repository = true;   // the build names the APT repository its releases come from
};

// A bundle wins; a packaged program of a build with a repository, with PackageKit, is
// updated as a package; anything else has no way.
InstallWay install_way(const InstallFacts& facts);

// Whether dpkg lists the executable as a file of the package `package`:
// `dpkg-query --search PATH` names it. False when dpkg-query is missing or fails.
bool packaged_executable(const std::filesystem::path& executable, std::string_view package);

}  // namespace vantel::update
