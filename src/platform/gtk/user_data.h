#pragma once
// The app's website data (cookies, local storage, IndexedDB) kept on disk, in folders only
// the user can enter.
#include <webkit2/webkit2.h>

namespace vantel::gtk {

// Makes the app's data and cache folders private (main/user_data.h) and gives the
// context's cookie manager its SQLite store there, or says once on standard error why the
// cookies last only for the run. Called before the first load.
void keep_user_data(WebKitWebContext* context);

}  // namespace vantel::gtk
