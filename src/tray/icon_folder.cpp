/*
 * Gives the running process its own folder for tray icon files and clears away those left by
 * processes that have ended. The constructor drives it: it sweeps a parent folder, then creates a
 * folder whose name carries the process id. A later run's sweep parses that id back out to decide
 * whether the owner still exists. An empty path_ means no folder could be made, and the destructor
 * and drop() then do nothing.
 */
#include "tray/icon_folder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace vantel {

std::string icon_folder_prefix(std::string_view app_id) { return std::string(app_id) + "-tray-"; }

std::optional<long> icon_folder_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  long pid = 0;
  // Parsing stops at the first non-digit, so with the prefix removed "123" and "123-abc" both give
  // 123, while "123x" is refused below. Zero and negative ids are refused too, since kill() takes
  // them to mean process groups.
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc{} || pid <= 0) return std::nullopt;
  if (end != rest.data() + rest.size() && *end != '-') return std::nullopt;
  return pid;
}

bool is_private_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

void remove_icon_folder(const std::string& path) {
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name.starts_with("icon-") && name.ends_with(".png")) ::unlink((path + "/" + e->d_name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(path.c_str());
}

void sweep_stale_icon_folders(const std::string& parent, std::string_view prefix) {
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const auto pid = icon_folder_pid(e->d_name, prefix);
    if (!pid || *pid == ::getpid()) continue;
    // Alive, or a process not ours to judge (kill says EPERM): its folder stays.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = parent + "/" + e->d_name;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails S_ISDIR and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    remove_icon_folder(path);
  }
  ::closedir(dir);
}

TrayIconFolder::TrayIconFolder(const std::string& runtime_dir, const std::string& tmp_dir, std::string_view app_id) {
  const std::string prefix = icon_folder_prefix(app_id);
  const std::string own = prefix + std::to_string(::getpid());
  if (is_private_folder(runtime_dir)) {
    sweep_stale_icon_folders(runtime_dir, prefix);
    std::string mine = runtime_dir + "/" + own;
    remove_icon_folder(mine);  // a leftover of an earlier process with the same id
    // mkdir fails if the name still exists, for instance when the leftover held other files; the
    // temporary folder is tried next.
    if (::mkdir(mine.c_str(), 0700) == 0) {
      path_ = std::move(mine);
      return;
    }
  }
  if (tmp_dir.empty()) return;
  sweep_stale_icon_folders(tmp_dir, prefix);
  std::string pattern = tmp_dir + "/" + own + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data())) path_ = std::move(pattern);  // mode 0700
}

TrayIconFolder::~TrayIconFolder() {
  if (!path_.empty()) remove_icon_folder(path_);
}

std::string TrayIconFolder::next_name() { return "icon-" + std::to_string(++serial_); }

void TrayIconFolder::drop(const std::string& name) {
  // Without a folder, file_of() would name a file in the root directory.
  if (!path_.empty() && !name.empty()) ::unlink(file_of(name).c_str());
}

}  // namespace vantel
