#include "platform/gtk/launch.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <string>
#include <vector>

namespace vantel::gtk {

namespace {

std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_for_web_view_only(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return;  // the user's own choice: theirs, and the apps' too
  g_setenv(name, value, TRUE);
  own_variables().emplace_back(name);
}

void launch_default_for_uri(const std::string& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context =
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : g_app_launch_context_new();
  for (const std::string& name : own_variables()) g_app_launch_context_unsetenv(context, name.c_str());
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
