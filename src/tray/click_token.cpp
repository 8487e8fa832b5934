/*
 * Chooses a click's activation string; taking the token empties the store, so a later click falls
 * back to time.
 */
#include "tray/click_token.h"

#include <utility>

namespace vantel {

std::string ClickTokens::for_click(std::uint32_t time, bool x11) {
  std::string token = std::exchange(token_, {});
  if (!token.empty()) return token;
  return x11 ? startup_id_of_time(time) : std::string();
}

std::string startup_id_of_time(std::uint32_t time) {
  if (time == 0) return {};
  return "_TIME" + std::to_string(time);
}

}  // namespace vantel
