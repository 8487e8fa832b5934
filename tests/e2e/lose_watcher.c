// Loaded into the shell with LD_PRELOAD by the tray test: the indicator library's request
// for the watcher's proxy goes nowhere, as it does when the library's name watch answers
// before its bus lookup. No callback comes, and the reference the library took for the
// callback is never given back, the same as in that race.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef void (*proxy_new_fn)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                             const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);

void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info, const gchar* name,
                      const gchar* object_path, const gchar* interface_name, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  if (object_path != NULL && strcmp(object_path, "/StatusNotifierWatcher") == 0) return;
  static proxy_new_fn real = NULL;
  if (real == NULL) {
    void* symbol = dlsym(RTLD_NEXT, "g_dbus_proxy_new");
    memcpy(&real, &symbol, sizeof real);  // ISO C has no cast from an object pointer to a function's
  }
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
}
