#include "platform/gtk/downloads.h"
#include "platform/gtk/launch.h"

#include <fcntl.h>
#include <gio/gunixoutputstream.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "download/download_body.h"
#include "download/download_name.h"

namespace vantel::gtk {

namespace {

struct Downloads {
  ShellConfig config;
  WebKitWebContext* context;
  // Destinations given to downloads that have not ended. WebKit creates the file only
  // later, in its network process, so a second download deciding meanwhile would see
  // the name free, fail on it, and take the first one's file away with its own.
  std::set<std::string> running;
  // The shell's own transfers (of coded bodies); made on first use.
  SoupSession* session = nullptr;
};

// Each download carries its own destination (set when it is given its place), so two
// downloads of one URL each reveal their own file.
constexpr const char* DESTINATION_KEY = "vantel-destination";
constexpr const char* FAILED_KEY = "vantel-failed";

// WebKit writes the file as "<destination>.wkdownload" (opened through a link standing
// there) and renames it when done: that name must be free too and fit the file system.
// The shell's own transfers write under the same partial name.
constexpr std::string_view PARTIAL_ENDING = ".wkdownload";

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

// The Content-Length a response announced; nothing when it has none.
std::optional<std::uint64_t> announced_length(SoupMessageHeaders* headers) {
  const char* length = headers ? soup_message_headers_get_one(headers, "Content-Length") : nullptr;
  if (length == nullptr) return std::nullopt;
  return parse_unsigned(length);
}

// The Content-Encoding list of a response ("" when none).
std::string content_coding(SoupMessageHeaders* headers) {
  const char* coding = headers ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
  return coding ? coding : "";
}

SoupMessageHeaders* response_headers(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  return response ? webkit_uri_response_get_http_headers(response) : nullptr;
}

// Renames the partial file to its final name unless something stands there by now.
bool move_into_place(const std::string& partial, const std::string& path) {
  if (renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a hard link is made only where nothing is.
  if (link(partial.c_str(), path.c_str()) != 0) return false;
  g_unlink(partial.c_str());
  return true;
}

// The shell's own transfer of a file link whose body is coded: WebKit would write the
// decoded bytes and count only those, so it cannot tell a body cut short from a whole
// one. This transfer counts the bytes as sent (libsoup's metrics) against the announced
// length, writes under the partial name (created here, never through a link) and moves
// the file to its reserved name only when the body is whole.
struct Transfer {
  Downloads* downloads;
  std::string url;  // the address that answered WebKit (its redirects already followed)
  std::string path;
  std::string partial;
  SoupMessage* message = nullptr;
  bool partial_made = false;
};

void end_transfer(Transfer* t, bool whole) {
  bool shown = false;
  if (t->partial_made) {
    if (whole && move_into_place(t->partial, t->path))
      shown = true;
    else
      g_unlink(t->partial.c_str());
  }
  t->downloads->running.erase(t->path);
  if (shown) reveal(t->path);
  g_clear_object(&t->message);
  delete t;
}

void transfer_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
  if (error != nullptr) {  // a body that ended early may also end here
    g_error_free(error);
    end_transfer(t, false);
    return;
  }
  SoupMessageMetrics* metrics = soup_message_get_metrics(t->message);
  const std::uint64_t arrived = metrics ? soup_message_metrics_get_response_body_bytes_received(metrics) : 0;
  const auto announced = announced_length(soup_message_get_response_headers(t->message));
  end_transfer(t, metrics != nullptr && !download::cut_short(announced, arrived));
}

void transfer_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, nullptr);
  if (body == nullptr) {
    end_transfer(t, false);
    return;
  }
  const guint status = soup_message_get_status(t->message);
  if (status < 200 || status >= 300) {
    g_object_unref(body);
    end_transfer(t, false);
    return;
  }
  const int fd = open(t->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    g_object_unref(body);
    end_transfer(t, false);
    return;
  }
  t->partial_made = true;
  GOutputStream* file = g_unix_output_stream_new(fd, TRUE);
  g_output_stream_splice_async(
      file, body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, transfer_written, t);
  g_object_unref(file);
  g_object_unref(body);
}

// Asks again with the page's cookies for that address, without following redirects (a
// cookie must not go elsewhere), as the web view would: same user agent.
void transfer_with_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  t->message = soup_message_new(SOUP_METHOD_GET, t->url.c_str());
  if (t->message == nullptr) {
    g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    end_transfer(t, false);
    return;
  }
  soup_message_add_flags(t->message, static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT | SOUP_MESSAGE_COLLECT_METRICS));
  GSList* listed = nullptr;  // libsoup takes the other kind of list
  for (GList* c = cookies; c != nullptr; c = c->next) listed = g_slist_prepend(listed, c->data);
  listed = g_slist_reverse(listed);
  if (listed != nullptr) soup_cookies_to_request(listed, t->message);
  g_slist_free(listed);
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  Downloads* downloads = t->downloads;
  if (downloads->session == nullptr) {
    WebKitSettings* settings = webkit_settings_new();
    downloads->session = soup_session_new_with_options("user-agent", webkit_settings_get_user_agent(settings), nullptr);
    g_object_unref(settings);
  }
  soup_session_send_async(downloads->session, t->message, G_PRIORITY_DEFAULT, nullptr, transfer_answered, t);
}

void start_transfer(Downloads* downloads, const std::string& url, const std::string& path) {
  auto* t = new Transfer{downloads, url, path, path + std::string(PARTIAL_ENDING)};
  webkit_cookie_manager_get_cookies(webkit_web_context_get_cookie_manager(downloads->context), url.c_str(), nullptr,
                                    transfer_with_cookies, t);
}

}  // namespace

void install_download_handlers(WebKitWebContext* context, const ShellConfig& config) {
  auto* state = new Downloads{config, context, {}};  // lives as long as the web view, i.e. the process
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
                           downloads->running.insert(path);
                           SoupMessageHeaders* headers = response_headers(d);
                           if (download::length_check(announced_length(headers), content_coding(headers)) ==
                               download::LengthCheck::OwnTransfer) {
                             // WebKit has read the headers only; it writes nothing once cancelled.
                             WebKitURIResponse* response = webkit_download_get_response(d);
                             const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
                             webkit_download_cancel(d);
                             start_transfer(downloads, answered ? answered : download_url(d), path);
                             return TRUE;
                           }
                           webkit_download_set_allow_overwrite(d, FALSE);
                           webkit_download_set_destination(d, path.c_str());
                           g_object_set_data_full(G_OBJECT(d), DESTINATION_KEY, g_strdup(path.c_str()), g_free);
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
                           if (own == nullptr) return;  // never given a place, or handed to a transfer of the shell
                           downloads->running.erase(own);
                           // WebKit reports "finished" after "failed" too.
                           if (g_object_get_data(G_OBJECT(d), FAILED_KEY) != nullptr) return;
                           // WebKit reports a body whose connection closed early (an HTTP/1.0
                           // answer cut off) as finished, not failed; its count is the bytes sent.
                           SoupMessageHeaders* headers = response_headers(d);
                           const auto announced = announced_length(headers);
                           if (download::length_check(announced, content_coding(headers)) ==
                                   download::LengthCheck::WrittenCount &&
                               download::cut_short(announced, webkit_download_get_received_data_length(d))) {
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
