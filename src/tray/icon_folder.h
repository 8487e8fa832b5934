#pragma once
// Where the tray item's icon files live: a folder only this user can enter, one per
// process. The panel reads the icon from a file there by name.
#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// The folders' names: "<app id>-tray-<pid>" in $XDG_RUNTIME_DIR, and
// "<app id>-tray-<pid>-<random>" in the temporary folder when there is no usable
// runtime folder.
std::string icon_folder_prefix(std::string_view app_id);

// The process id a folder's name carries, or nothing when the name is not of that form.
std::optional<long> icon_folder_pid(std::string_view name, std::string_view prefix);

// An absolute path to a folder of this user that no one else may enter.
bool is_private_folder(const std::string& path);

// Removes the icon files (icon-*.png) in a folder of ours, then the folder, which stays
// when anything else is in it.
void remove_icon_folder(const std::string& path);

// The shell ends without running destructors, so the last icon of a run stays behind;
// the next run removes the folders of processes that no longer exist. Only real folders
// of this user with the prefix are touched, never links, and never this process's own.
void sweep_stale_icon_folders(const std::string& parent, std::string_view prefix);

class TrayIconFolder {
 public:
  // This process's folder, made afresh (after the sweep of stale ones): in the runtime
  // folder when that is private, else a new one with a random name in the temporary
  // folder (never a fixed path there, which another user could take first). path() is
  // empty when neither could be made.
  TrayIconFolder(const std::string& runtime_dir, const std::string& tmp_dir, std::string_view app_id);
  ~TrayIconFolder();
  TrayIconFolder(const TrayIconFolder&) = delete;
  TrayIconFolder& operator=(const TrayIconFolder&) = delete;

  const std::string& path() const { return path_; }
  // A name not given before ("icon-1", "icon-2", ...) and its file in the folder.
  std::string next_name();
  std::string file_of(const std::string& name) const { return path_ + "/" + name + ".png"; }
  // Removes an icon file of the folder.
  void drop(const std::string& name);

 private:
  std::string path_;
  unsigned serial_ = 0;
};

}  // namespace vantel
