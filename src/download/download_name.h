#pragma once
// Where a finished download goes: the suggested name in the downloads folder, or,
// when that name is taken, the name with " (1)", " (2)", … inserted before its first dot
// (what comes before the dot shortened when the name would no longer fit 255 bytes).
#include <functional>
#include <string>

namespace vantel::download {

std::string free_download_path(const std::string& folder, const std::string& suggested,
                               const std::function<bool(const std::string&)>& exists);

// The suggested name reduced to a plain file name: no folders, never "." or "..", at
// most 255 bytes (a longer name is cut, keeping an extension of up to 32 bytes and
// never splitting a UTF-8 character).
std::string safe_file_name(const std::string& suggested);

}  // namespace vantel::download
