/*
 * Finds the file this process runs from, works out which bundle or package owns it, and chooses
 * how an update is installed. For a bundle, install_target climbs from the canonical executable
 * and applies the text rules before the write test; for a package, dpkg-query is asked about the
 * path. install_way only weighs facts gathered beforehand and looks nothing up itself. Called
 * without a target, migrate_bundle_name works on install_target's answer, so it touches only a
 * bundle that an install could replace.
 */
#include "update/target.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "common/text.h"
#include "update/tools.h"

namespace vantel::update {

namespace fs = std::filesystem;

namespace {

// The path's bytes as text, every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t len = utf8_sequence_length(bytes);
    // A length of 0 means no well-formed sequence starts here. Dropping a single byte keeps the
    // loop moving and lets a good character right after a bad byte survive: "a", 0xFF, "b" becomes
    // "a", U+FFFD, "b".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    }
  }
  return out;
}

bool parent_writable(const fs::path& dir) {
  auto pid = start_child("test", {"-w", dir.string()}, {});
  // A test that cannot be started or waited for, or that a signal ends, counts as not writable, so
  // the install is not offered.
  if (!pid) return false;
  auto status = wait_child(*pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

bool installable_location(std::string_view text) {
  return text.ends_with(".app") && !text.starts_with("/Volumes/") && text.find("/AppTranslocation/") == std::string_view::npos;
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call has no room for the path and only sets size to what is needed, the closing NUL
  // included; the second fills raw, which is then cut at that NUL.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  raw.resize(std::char_traits<char>::length(raw.c_str()));
  fs::path exe = fs::canonical(raw, ec);
#else
  fs::path exe = fs::canonical("/proc/self/exe", ec);
#endif
  if (ec) return std::nullopt;
  return exe;
}

std::optional<RunningProgram> read_program_link(std::string_view link_text) {
  constexpr std::string_view deleted = " (deleted)";
  RunningProgram program;
  if (link_text.ends_with(deleted)) {
    // "/usr/bin/vantel (deleted)" gives the path "/usr/bin/vantel" with replaced set. The suffix
    // goes first, so a text of nothing but the suffix is empty at the next check and gives
    // nothing.
    link_text.remove_suffix(deleted.size());
    program.replaced = true;
  }
  if (link_text.empty() || link_text.front() != '/') return std::nullopt;
  program.path = fs::path(link_text);
  return program;
}

std::optional<RunningProgram> running_program() {
#if defined(__linux__)
  char text[4096];
  const ssize_t n = ::readlink("/proc/self/exe", text, sizeof text);
  // readlink neither ends the text with a NUL nor reports that it cut it; a result that fills the
  // whole buffer may be cut, so it is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return std::nullopt;
  auto program = read_program_link(std::string_view(text, static_cast<std::size_t>(n)));
  if (program && program->replaced) {
    struct stat running;
    struct stat at_path;
    if (::stat("/proc/self/exe", &running) == 0 && ::stat(program->path.c_str(), &at_path) == 0 &&
        running.st_dev == at_path.st_dev && running.st_ino == at_path.st_ino) {
      program->path = fs::path(std::string(text, static_cast<std::size_t>(n)));  // its name really ends so
      program->replaced = false;
    }
  }
  return program;
#else
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  return RunningProgram{*exe, false};
#endif
}

std::optional<std::string> install_target(const fs::path& executable) {
  std::error_code ec;
  fs::path candidate = fs::canonical(executable, ec);
  if (ec || !candidate.is_absolute()) return std::nullopt;
  // "/Applications/Vantel.app/Contents/MacOS/Vantel" climbs to MacOS, then Contents, then
  // Vantel.app. A path too short for three steps meets the root and gives none.
  for (int level = 0; level < 3; ++level) {
    if (candidate == candidate.root_path()) return std::nullopt;
    candidate = candidate.parent_path();
  }
  // The rules read the lossy text, but the path returned keeps its exact bytes, so that it still
  // names the same directory.
  if (!installable_location(lossy_text(candidate.native()))) return std::nullopt;
  if (candidate == candidate.root_path()) return std::nullopt;
  if (!parent_writable(candidate.parent_path())) return std::nullopt;
  return candidate.native();
}

std::optional<std::string> install_target() {
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  return install_target(*exe);
}

InstallWay install_way(const InstallFacts& facts) {
  if (facts.bundle) return InstallWay::Bundle;
  // This stands before the package way because both can hold at once: with PackageKit present and
  // the offered version already installed, a relaunch is enough.
  if (facts.packaged && facts.repository && facts.replaced && facts.installed_current) return InstallWay::Relaunch;
  if (facts.packaged && facts.packagekit && facts.repository) return InstallWay::Package;
  return InstallWay::None;
}

bool packaged_executable(const fs::path& executable, std::string_view package) {
  // One line per owning package: "vantel: /usr/bin/vantel". A diversion shows as
  // "diversion by …" lines, which never begin with the package's name and a colon.
  auto listed = tool_output("dpkg-query", {"--search", executable.string()}, 64 * 1024);
  if (!listed) return false;
  std::string_view text = *listed;
  const std::string want = std::string(package) + ": " + executable.string();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The whole line must match, so a package whose name merely begins with the wanted one, such
    // as "vantel-apt-source", does not count.
    if (line == want) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

void migrate_bundle_name(const std::optional<std::string>& target) {
  if (!target) return;
  const fs::path bundle(*target);
  if (bundle.filename() != "Dralme.app") return;
  const fs::path sibling = bundle.parent_path() / "Vantel.app";
  struct stat info;
  // lstat does not follow links, so even a dangling link under the new name counts as taken.
  if (lstat(sibling.c_str(), &info) == 0) return;
#if defined(__linux__)
  // Never replace something that appeared under the new name in the meantime.
  if (renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, sibling.c_str(), RENAME_NOREPLACE) == 0) return;
  // These two errors mean that the kernel or the file system does not know the flag; the plain
  // rename below is tried then. Any other error, such as a name that is now taken, ends the
  // attempt.
  if (errno != EINVAL && errno != ENOSYS) return;
#endif
  std::rename(bundle.c_str(), sibling.c_str());
}

void migrate_bundle_name() { migrate_bundle_name(install_target()); }

}  // namespace vantel::update
