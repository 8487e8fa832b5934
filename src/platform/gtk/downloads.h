#pragma once
// Downloads of the web app's file links into the user's downloads folder.
#include <webkit2/webkit2.h>

#include "main/config.h"
#include "main/event_queue.h"

namespace vantel::gtk {

// Refuses every download that is not a file link; picks a free name for the others
// (WebKit's own choice fails on a name clash and deletes the file already there), free
// also at its partial name and among running downloads, short enough for the file
// system, and shows each finished file in the file manager. A download that received
// fewer bytes than the server announced is a failed one: its file is removed and
// nothing is shown. A coded body, which WebKit cannot count as sent, is fetched by the
// shell itself (see download_body.h), each such transfer on its own connection. Every
// transfer ends as a failed one when it stalls (download/stall.h). A failed download
// leaves nothing behind and is told to the shell (ShellEvent::DownloadFailed) with its
// cause; downloads the shell refused or cancelled itself are not failures.
void install_download_handlers(WebKitWebContext* context, const ShellConfig& config, Proxy proxy);

}  // namespace vantel::gtk
