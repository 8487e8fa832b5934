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

// The running executable, made canonical; none when it cannot be determined (on Linux
// also when another file has taken its path: see running_program).
std::optional<std::filesystem::path> running_executable();

// The running program as the kernel names it (/proc/self/exe on Linux): the path it was
// started from, and whether another file has taken that path since (a package upgrade
// renamed the new build over it; the link then reads "PATH (deleted)").
struct RunningProgram {
  std::filesystem::path path;
  bool replaced = false;
};

// The link's text read: " (deleted)" at its end is taken off and makes `replaced` true.
// Nothing for a text that is empty or not an absolute path.
std::optional<RunningProgram> read_program_link(std::string_view link_text);

// This process's program. "PATH (deleted)" counts as replaced only when the file now at
// PATH is not the running one (a file whose name really ends so is not taken for it).
std::optional<RunningProgram> running_program();

// How an accepted offer is installed: the bundle replaced in place by the swap script; the
// Debian package updated from the app's repository through PackageKit; a relaunch alone,
// when the package was updated under the running program (apt upgrade) to the offered
// version or a later one; or not at all (the page's update message then opens the
// download page).
enum class InstallWay { Bundle, Package, Relaunch, None };

// What the way depends on, as found when the offer is made and again when it is accepted.
struct InstallFacts {
  bool bundle = false;      // install_target() names a bundle
  bool packaged = false;    // the package manager owns the running executable
  bool packagekit = false;  // PackageKit answers on the system bus (or is activatable there)
  bool repository = true;   // the build names the APT repository its releases come from
  bool replaced = false;    // another file has taken the running program's path
  bool installed_current = false;  // the package's installed version is the offer's or later
};

// A bundle wins. A packaged program of a build with a repository whose file was replaced
// by an installed version that is the offer's or later only starts that (PackageKit or
// not); otherwise, with PackageKit, it is updated as a package; anything else has no way.
InstallWay install_way(const InstallFacts& facts);

// Whether dpkg lists the executable as a file of the package `package`:
// `dpkg-query --search PATH` names it. False when dpkg-query is missing or fails.
bool packaged_executable(const std::filesystem::path& executable, std::string_view package);

}  // namespace vantel::update
