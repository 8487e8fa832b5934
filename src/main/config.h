#pragma once
// Startup settings: read once from the environment and the build.
#include <string>
#include <string_view>

#include "common/text.h"

namespace vantel {

struct ShellConfig {
  std::string server_url;  // every trailing '/' removed
  bool start_hidden = false;
};

ShellConfig read_config(EnvReader env = read_process_env);

// The URL begins with server_url, followed by the end, '/', '?' or '#'. Byte for byte.
bool is_under_server(const ShellConfig& config, std::string_view url);
// The URL begins with server_url immediately followed by "/api/files/".
bool is_file_link(const ShellConfig& config, std::string_view url);

inline constexpr unsigned FRAME_BAR = 36;

}  // namespace vantel
