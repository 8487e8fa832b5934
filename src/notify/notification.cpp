#include "notify/notification.h"

#include <algorithm>
#include <cstdio>

namespace vantel::notify {

namespace {

constexpr const char* APP_NAME = "Vantel";
constexpr const char* OPEN_LABEL = "\xc3\x96" "ffnen";  // "Öffnen"
constexpr const char* CATEGORY = "im.received";
constexpr const char* NOTICE_CATEGORY = "transfer.error";

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The C0 and C1 controls other than tab, line feed, carriage return and NEL.
bool refused_control(unsigned code) {
  return (code >= 0x1 && code <= 0x8) || code == 0xb || code == 0xc || (code >= 0xe && code <= 0x1f) ||
         (code >= 0x7f && code <= 0x84) || (code >= 0x86 && code <= 0x9f);
}

void append_reference(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "&#x%x;", code);
  out += buffer;
}

}  // namespace

Capabilities read_capabilities(const std::vector<std::string>& names) {
  return Capabilities{has(names, "actions"), has(names, "body-markup")};
}

NotifyArguments notify_arguments(const Note& note, const Capabilities& caps, std::uint32_t replaces_id,
                                 std::string_view app_id) {
  NotifyArguments out;
  out.app_name = APP_NAME;
  out.replaces_id = replaces_id;
  // The icon by its name in the icon theme: the one the package installs under the app's id.
  out.app_icon = std::string(app_id);
  out.summary = note.title;
  // The page's texts are plain. A server that reads markup in the body would take a '<'
  // or '&' in a message for a tag, show it wrongly or drop the body.
  out.body = caps.body_markup ? escape_markup(note.body) : note.body;
  // A server without actions shows the text but has no way to tell us about a click (most
  // just dismiss the popup): the user then opens the bot from the window, the tray or the
  // launcher. Actions it does not support would only be dropped or shown as dead buttons.
  if (caps.actions) out.actions = {"default", OPEN_LABEL};
  out.hints = {{"desktop-entry", std::string(app_id)}, {"category", CATEGORY}};
  out.expire_timeout = -1;  // the server's own default
  return out;
}

NotifyArguments notice_arguments(const Note& note, const Capabilities& caps, std::string_view app_id) {
  NotifyArguments out = notify_arguments(note, Capabilities{false, caps.body_markup}, 0, app_id);
  out.hints = {{"desktop-entry", std::string(app_id)}, {"category", NOTICE_CATEGORY}};
  return out;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\'': out += "&apos;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    if (byte < 0x80) {
      if (refused_control(byte))
        append_reference(out, byte);
      else
        out += static_cast<char>(byte);
      continue;
    }
    // C1 controls are U+0080 to U+009F, two bytes in UTF-8: 0xC2 and the code itself.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && refused_control(next)) {
        append_reference(out, next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace vantel::notify
