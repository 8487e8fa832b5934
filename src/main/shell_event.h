#pragma once
// The program's own events, posted to the main loop from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "download/download_failure.h"
#include "update/offer.h"

namespace vantel {

namespace shell_event {
struct PageMessage { std::string text; };
// A click on a tray menu entry; the desktop's leave for the window to come to the front
// with it (an activation token or a startup id), when it gave one.
struct Menu {
  std::string id;
  std::string activation_token = {};
};
// A click on a bot's notification; the server's activation token for it, when it sent one.
struct OpenBot {
  std::string id;
  std::string activation_token;
};
// A request's answer. `page` is the app's document that asked (Recovery::page()); an
// answer for an earlier document (one that was reloaded or crashed) is dropped. Without
// it the answer goes to the document there now.
struct Reply {
  std::string value;
  std::uint64_t id;
  std::optional<std::uint64_t> page = std::nullopt;
};
struct Update { update::UpdateOffer offer; };
// The loop ends. With `relaunch` the program is started again once this process has gone,
// its window as it is now (a hidden window stays hidden): after an update of the package.
struct Quit {
  bool relaunch = false;
};
struct Download { std::string url; };
// A download of a file link ended without its file (nothing of it is left on disk).
// `file` is the name it was to be saved under, `folder` where.
struct DownloadFailed {
  std::string file;
  std::string folder;
  download::FailureCause cause;
};
}  // namespace shell_event

using ShellEvent = std::variant<shell_event::PageMessage, shell_event::Menu, shell_event::OpenBot,
                                shell_event::Reply, shell_event::Update, shell_event::Quit, shell_event::Download,
                                shell_event::DownloadFailed>;

}  // namespace vantel
