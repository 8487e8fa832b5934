#include "platform/gtk/user_data.h"

#include <string>

#include "build_settings.h"
#include "main/user_data.h"

namespace vantel::gtk {

namespace {

std::string in_folder(const char* base, const char* name = nullptr) {
  gchar* path = g_build_filename(base, build::APP_ID, name, nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace

void keep_user_data(WebKitWebContext* context) {
  // WebKit puts the website data and its caches in folders named after the program
  // (g_get_prgname(), the app's id) under the user's data and cache folders. A umask of
  // 077 would keep its files private too, but the umask is the whole process's and is
  // inherited by everything it starts: the network process also writes the downloads,
  // and the browser or file manager the shell starts would write with it. So the folders
  // are made 0700 before WebKit first uses them, and that is the fence: what WebKit
  // writes inside keeps the user's umask, and nobody else can reach it.
  const std::string data = in_folder(g_get_user_data_dir());
  const std::string cache = in_folder(g_get_user_cache_dir());
  if (auto made = make_private_folder(cache); !made) g_printerr("vantel: the app's cache folder: %s\n", made.error().c_str());
  const std::string store = data + "/cookies.sqlite";
  if (auto made = make_private_folder(data); !made) {
    g_printerr("vantel: the app's data folder: %s: sign-ins last until the app quits\n", made.error().c_str());
    return;
  }
  const CookieStorePlan plan = plan_cookie_store(look_at_cookie_store(store), store);
  std::string copy;
  if (plan.use == CookieStoreUse::UseCopy) {
    const std::string runtime = in_folder(g_get_user_runtime_dir());
    if (auto made = make_private_folder(runtime); !made) {
      g_printerr("vantel: the cookie store %s cannot be copied (%s): sign-ins last until the app quits\n", store.c_str(),
                 made.error().c_str());
      return;
    }
    copy = runtime + "/cookies.sqlite";
  }
  if (plan.use == CookieStoreUse::MemoryOnly) {
    g_printerr("vantel: %s\n", plan.warning.c_str());
    return;
  }
  auto ready = prepare_cookie_store(plan, store, copy);
  if (!ready) {
    g_printerr("vantel: the cookie store %s cannot be used (%s): sign-ins last until the app quits\n", store.c_str(),
               ready.error().c_str());
    return;
  }
  if (!plan.warning.empty()) g_printerr("vantel: %s\n", plan.warning.c_str());
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), ready->c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

}  // namespace vantel::gtk
