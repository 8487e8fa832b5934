#include "platform/gtk/launch.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <set>
#include <string>
#include <vector>

#include "common/environment.h"

namespace vantel::gtk {

void set_for_web_view_only(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return;  // the user's own choice: theirs, and the apps' too
  g_setenv(name, value, TRUE);
}

void launch_default_for_uri(const std::string& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context =
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : g_app_launch_context_new();
  // The environment the shell was started with: what the shell set since is taken away,
  // what it changed or took away is given back. GIO adds the launch's own token later.
  std::set<std::string> started;
  for (const std::string& entry : start_environment()) {
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    started.insert(name);
    g_app_launch_context_setenv(context, name.c_str(), entry.c_str() + eq + 1);
  }
  gchar** now = g_app_launch_context_get_environment(context);
  for (gchar** e = now; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!started.contains(name)) g_app_launch_context_unsetenv(context, name.c_str());
  }
  g_strfreev(now);
  g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, nullptr, nullptr);
  g_object_unref(context);
}

bool desktop_handles_scheme(std::string_view scheme) {
  const std::string name(scheme);
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(name.c_str());
  if (handler == nullptr) return false;
  g_object_unref(handler);
  return true;
}

}  // namespace vantel::gtk
