#include "download/download_name.h"

namespace vantel::download {

std::string safe_file_name(const std::string& suggested) {
  std::string name = suggested;
  const auto slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

std::string free_download_path(const std::string& folder, const std::string& suggested,
                               const std::function<bool(const std::string&)>& exists) {
  const std::string name = safe_file_name(suggested);
  std::string path = folder + "/" + name;
  if (!exists(path)) return path;
  const auto dot = name.find('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : name.substr(dot);
  for (unsigned n = 1;; ++n) {
    path = folder + "/" + stem + " (" + std::to_string(n) + ")" + rest;
    if (!exists(path)) return path;
  }
}

}  // namespace vantel::download
