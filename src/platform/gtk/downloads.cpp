#include "platform/gtk/downloads.h"
#include "platform/gtk/launch.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <set>
#include <string>
#include <string_view>

#include "download/download_name.h"

namespace vantel::gtk {

namespace {

struct Downloads {
  ShellConfig config;
  // Destinations given to downloads that have not ended. WebKit creates the file only
  // later, in its network process, so a second download deciding meanwhile would see
  // the name free, fail on it, and take the first one's file away with its own.
  std::set<std::string> running;
};

// Each download carries its own destination (set when it is given its place), so two
// downloads of one URL each reveal their own file.
constexpr const char* DESTINATION_KEY = "vantel-destination";
constexpr const char* FAILED_KEY = "vantel-failed";

std::string downloads_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = dir ? dir : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(folder.c_str(), 0755);
  return folder;
}

// Opens the folder that holds the file with the desktop's default handler for folders:
// for desktops whose file manager does not offer FileManager1.
void open_folder(const std::string& path) {
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
  g_free(folder);
  if (uri == nullptr) return;
  launch_default_for_uri(uri);
  g_free(uri);
}

// Shows the file in the file manager (FileManager1, which selects it in its folder), and
// where none answers on the session bus, opens its folder instead. Started and not waited
// for, so the main thread never blocks on the bus (connecting to it included).
void reveal(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  struct Reveal {
    std::string path;
    gchar* uri;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* reveal = static_cast<Reveal*>(data);
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) {
          open_folder(reveal->path);
          g_free(reveal->uri);
          delete reveal;
          return;
        }
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", reveal->uri);
        // The bus starts a file manager that is installed but not running; an error means
        // there is none (or it failed), and the folder is opened the other way.
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              auto* reveal = static_cast<Reveal*>(data);
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              if (reply != nullptr)
                g_variant_unref(reply);
              else
                open_folder(reveal->path);
              g_clear_error(&error);
              g_free(reveal->uri);
              delete reveal;
            },
            reveal);
        g_object_unref(bus);
      },
      new Reveal{path, uri});
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// True when the server announced more bytes than arrived. WebKit reports a download
// whose connection closed early (an HTTP/1.0 answer cut off) as finished, not failed.
// Without an announced length, or with a content coding (the file then holds the
// decoded bytes, not the announced ones), there is nothing to compare.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;  // none announced (WebKit gives 0 then)
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  }
  return webkit_download_get_received_data_length(download) < announced;
}

// WebKit writes the file as "<destination>.wkdownload" (opened through a link standing
// there) and renames it when done: that name must be free too and fit the file system.
constexpr std::string_view PARTIAL_ENDING = ".wkdownload";

}  // namespace

void install_download_handlers(WebKitWebContext* context, const ShellConfig& config) {
  auto* state = new Downloads{config, {}};  // lives as long as the web view, i.e. the process
  g_signal_connect(
      context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* downloads = static_cast<Downloads*>(data);
        if (!is_file_link(downloads->config, download_url(download))) {
          webkit_download_cancel(download);
          return;
        }
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, const char* suggested, gpointer data) -> gboolean {
                           auto* downloads = static_cast<Downloads*>(data);
                           // Any entry is taken, a link that leads nowhere too, at the
                           // final name and at the partial one; so is a running download's.
                           const auto taken = [downloads](const std::string& path) {
                             return downloads->running.count(path) > 0 || download::entry_exists(path);
                           };
                           const std::string path = download::free_download_path(
                               downloads_folder(), suggested ? suggested : "", taken, PARTIAL_ENDING);
                           webkit_download_set_allow_overwrite(d, FALSE);
                           webkit_download_set_destination(d, path.c_str());
                           g_object_set_data_full(G_OBJECT(d), DESTINATION_KEY, g_strdup(path.c_str()), g_free);
                           downloads->running.insert(path);
                           return TRUE;
                         }),
                         downloads);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                           g_object_set_data(G_OBJECT(d), FAILED_KEY, GINT_TO_POINTER(1));
                         }),
                         nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                           auto* downloads = static_cast<Downloads*>(data);
                           auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(d), DESTINATION_KEY));
                           if (own == nullptr) return;  // never given a place
                           downloads->running.erase(own);
                           // WebKit reports "finished" after "failed" too.
                           if (g_object_get_data(G_OBJECT(d), FAILED_KEY) != nullptr) return;
                           if (cut_short(d)) {
                             // WebKit has moved the short file to its final name: take it away.
                             g_unlink(own);
                             return;
                           }
                           reveal(own);
                         }),
                         downloads);
      }),
      state);
}

}  // namespace vantel::gtk
