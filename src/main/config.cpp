/*
 * Reads the startup settings from the environment and tests URLs against the server address among
 * them.
 */
#include "main/config.h"

#include "build_settings.h"

namespace vantel {

ShellConfig read_config(EnvReader env) {
  ShellConfig config;
  auto url = env("VANTEL_SERVER_URL");
  config.server_url = (url && url->utf8) ? url->bytes : std::string(build::DEFAULT_SERVER_URL);
  config.server_url = strip_trailing_slashes(std::move(config.server_url));
  config.start_hidden = env("VANTEL_HIDDEN").has_value();
  if (auto limit = env("VANTEL_WEB_MEMORY_LIMIT_MIB")) {
    const auto mib = parse_unsigned(limit->bytes);
    // A number outside 128 to 1048576 is ignored, not clamped: "64" leaves the default of 2048.
    if (mib && *mib >= WEB_MEMORY_LIMIT_LEAST_MIB && *mib <= WEB_MEMORY_LIMIT_MOST_MIB)
      config.web_memory_limit_mib = static_cast<unsigned>(*mib);
  }
  return config;
}

bool is_under_server(const ShellConfig& config, std::string_view url) {
  const std::string_view s = config.server_url;
  if (!url.starts_with(s)) return false;
  // Equal sizes end here, so the index below stays inside `url`. The character there matters
  // because a bare prefix match would take `apple` for a page under `app`.
  if (url.size() == s.size()) return true;
  const char next = url[s.size()];
  return next == '/' || next == '?' || next == '#';
}

bool is_file_link(const ShellConfig& config, std::string_view url) {
  const std::string_view s = config.server_url;
  return url.starts_with(s) && url.substr(s.size()).starts_with("/api/files/");
}

}  // namespace vantel
