#pragma once
// Startup settings: read once from the environment and the build.
#include <string>
#include <string_view>

#include "common/text.h"

namespace vantel {

// The page's web process may take this much memory (MiB). WebKit measures the process at
// each WEB_MEMORY_POLL; from half of it on it lets go of caches, from three quarters of
// it of all it can, and at the bound the process ends, which the shell then handles like
// a crash. VANTEL_WEB_MEMORY_LIMIT_MIB sets another bound, from the least one up.
inline constexpr unsigned WEB_MEMORY_LIMIT_MIB = 2048;
inline constexpr unsigned WEB_MEMORY_LIMIT_LEAST_MIB = 128;
inline constexpr unsigned WEB_MEMORY_LIMIT_MOST_MIB = 1u << 20;
inline constexpr double WEB_MEMORY_POLL_SECONDS = 10.0;

struct ShellConfig {
  std::string server_url;  // every trailing '/' removed
  bool start_hidden = false;
  unsigned web_memory_limit_mib = WEB_MEMORY_LIMIT_MIB;
};

ShellConfig read_config(EnvReader env = read_process_env);

// The URL begins with server_url, followed by the end, '/', '?' or '#'. Byte for byte.
bool is_under_server(const ShellConfig& config, std::string_view url);
// The URL begins with server_url immediately followed by "/api/files/".
bool is_file_link(const ShellConfig& config, std::string_view url);

inline constexpr unsigned FRAME_BAR = 36;

}  // namespace vantel
