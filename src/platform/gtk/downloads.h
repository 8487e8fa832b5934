#pragma once
// Downloads of the web app's file links into the user's downloads folder.
#include <webkit2/webkit2.h>

#include "main/config.h"

namespace vantel::gtk {

// Refuses every download that is not a file link; picks a free name for the others
// (WebKit's own choice fails on a name clash and deletes the file already there) and
// shows the finished file in the file manager.
void install_download_handlers(WebKitWebContext* context, const ShellConfig& config);

}  // namespace vantel::gtk
