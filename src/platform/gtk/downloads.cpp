#include "platform/gtk/downloads.h"

#include <glib/gstdio.h>

#include <map>
#include <string>

#include "download/download_name.h"

namespace vantel::gtk {

namespace {

struct Downloads {
  ShellConfig config;
  // URL → destination recorded when the download was given its place.
  std::map<std::string, std::string> pending;
};

std::string downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = dir ? dir : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(folder.c_str(), 0755);
  return folder;
}

// Shows the file in the file manager; started and not waited for, so the main
// thread never blocks on the bus (connecting to it included).
void reveal(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        gchar* uri = static_cast<gchar*>(data);
        if (GDBusConnection* bus = g_bus_get_finish(result, nullptr)) {
          GVariantBuilder items;
          g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
          g_variant_builder_add(&items, "s", uri);
          g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
          g_object_unref(bus);
        }
        g_free(uri);
      },
      uri);
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

}  // namespace

void install_download_handlers(WebKitWebContext* context, const ShellConfig& config) {
  auto* state = new Downloads{config, {}};  // lives as long as the web view, i.e. the process
  g_signal_connect(
      context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* downloads = static_cast<Downloads*>(data);
        const std::string url = download_url(download);
        if (!is_file_link(downloads->config, url)) {
          webkit_download_cancel(download);
          return;
        }
        g_object_set_data(G_OBJECT(download), "vantel-failed", nullptr);
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, const char* suggested, gpointer data) -> gboolean {
                           auto* downloads = static_cast<Downloads*>(data);
                           const std::string path = download::free_download_path(
                               downloads_folder(), suggested ? suggested : "",
                               [](const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_EXISTS); });
                           webkit_download_set_allow_overwrite(d, FALSE);
                           webkit_download_set_destination(d, path.c_str());
                           downloads->pending[download_url(d)] = path;
                           return TRUE;
                         }),
                         downloads);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                           g_object_set_data(G_OBJECT(d), "vantel-failed", GINT_TO_POINTER(1));
                         }),
                         nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                           auto* downloads = static_cast<Downloads*>(data);
                           auto it = downloads->pending.find(download_url(d));
                           if (it == downloads->pending.end()) return;
                           const std::string path = it->second;
                           downloads->pending.erase(it);
                           // WebKit reports "finished" after "failed" too.
                           if (g_object_get_data(G_OBJECT(d), "vantel-failed") == nullptr) reveal(path);
                         }),
                         downloads);
      }),
      state);
}

}  // namespace vantel::gtk
