#pragma once
// Where a finished download goes: the suggested name in the downloads folder, or,
// when that name is taken, the name with " (1)", " (2)", … inserted before its first dot.
#include <functional>
#include <string>

namespace vantel::download {

std::string free_download_path(const std::string& folder, const std::string& suggested,
                               const std::function<bool(const std::string&)>& exists);

// The suggested name reduced to a plain file name: no folders, never "." or "..".
std::string safe_file_name(const std::string& suggested);

}  // namespace vantel::download
