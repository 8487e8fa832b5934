#include "platform/gtk/downloads.h"
#include "platform/gtk/launch.h"

#include <fcntl.h>
#include <gio/gunixoutputstream.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "download/download_body.h"
#include "download/download_failure.h"
#include "download/download_name.h"
#include "download/stall.h"

namespace vantel::gtk {

namespace {

struct Downloads {
  ShellConfig config;
  WebKitWebContext* context;
  Proxy proxy;  // failed downloads are told to the shell
  // Destinations given to downloads that have not ended. WebKit creates the file only
  // later, in its network process, so a second download deciding meanwhile would see
  // the name free, fail on it, and take the first one's file away with its own.
  std::set<std::string> running;
};

// Each download carries its own destination (set when it is given its place), so two
// downloads of one URL each reveal their own file.
constexpr const char* DESTINATION_KEY = "vantel-destination";
constexpr const char* FAILED_KEY = "vantel-failed";
constexpr const char* WATCH_KEY = "vantel-stall-watch";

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

// Tells the shell that the download meant for `path` ended without its file.
void report_failure(Downloads* downloads, const std::string& path, download::FailureCause cause) {
  gchar* name = g_path_get_basename(path.c_str());
  gchar* folder = g_path_get_dirname(path.c_str());
  downloads->proxy->post(shell_event::DownloadFailed{name, folder, cause});
  g_free(name);
  g_free(folder);
}

// The stall deadline of one transfer (download/stall.h): `arrived` on every byte; when no
// byte came for the limit, `stalled` runs once. Stopped when destroyed.
class StallWatch {
 public:
  explicit StallWatch(std::function<void()> stalled) : stalled_(std::move(stalled)) { arm(); }
  ~StallWatch() { stop(); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void arrived() { last_ = std::chrono::steady_clock::now(); }
  void stop() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }
  bool fired() const { return fired_; }

 private:
  void arm() {
    const auto left = download::time_to_stall(last_, std::chrono::steady_clock::now());
    if (left.count() == 0) {
      fired_ = true;
      stalled_();
      return;
    }
    timer_ = g_timeout_add(
        static_cast<guint>(left.count()),
        +[](gpointer data) -> gboolean {
          auto* watch = static_cast<StallWatch*>(data);
          watch->timer_ = 0;
          watch->arm();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  std::function<void()> stalled_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  guint timer_ = 0;
  bool fired_ = false;
};

// The errno a GIO error of a file write stands for (0 for none of those the causes tell apart).
int write_errno(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return 0;
  switch (error->code) {
    case G_IO_ERROR_NO_SPACE: return ENOSPC;
    case G_IO_ERROR_READ_ONLY: return EROFS;
    case G_IO_ERROR_PERMISSION_DENIED: return EACCES;
    default: return 0;
  }
}

// The shell's own transfer of a file link whose body is coded: WebKit would write the
// decoded bytes and count only those, so it cannot tell a body cut short from a whole
// one. This transfer counts the bytes as sent (libsoup's metrics) against the announced
// length, writes under the partial name (created here, never through a link) and moves
// the file to its reserved name only when the body is whole. Each has a session of its
// own (so a stalled one holds no connection another needs) and its own stall deadline.
struct Transfer {
  Downloads* downloads = nullptr;
  std::string url;  // the address that answered WebKit (its redirects already followed)
  std::string path;
  std::string partial;
  SoupSession* session = nullptr;
  SoupMessage* message = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GInputStream* body = nullptr;
  GOutputStream* file = nullptr;
  GBytes* chunk = nullptr;  // being written
  std::unique_ptr<StallWatch> watch;
};

constexpr gsize CHUNK = 64 * 1024;

// Ends the transfer: the file moved into place and shown, or (with a cause) nothing of
// it left and the failure told.
void end_transfer(Transfer* t, std::optional<download::FailureCause> failure) {
  if (t->watch && t->watch->fired()) failure = download::FailureCause::Stalled;
  t->watch.reset();
  g_clear_object(&t->body);
  if (t->chunk != nullptr) g_bytes_unref(t->chunk);
  bool shown = false;
  if (t->file != nullptr) {
    GError* error = nullptr;
    const bool closed = g_output_stream_close(t->file, nullptr, &error);
    if (!closed && !failure) failure = download::cause_of_write_error(write_errno(error));
    g_clear_error(&error);
    g_clear_object(&t->file);
    if (!failure) {
      if (move_into_place(t->partial, t->path))
        shown = true;
      else
        failure = download::cause_of_write_error(errno);
    }
    if (!shown) g_unlink(t->partial.c_str());
  }
  t->downloads->running.erase(t->path);
  if (shown)
    reveal(t->path);
  else
    report_failure(t->downloads, t->path, failure.value_or(download::FailureCause::NotWritten));
  g_clear_object(&t->message);
  if (t->session != nullptr) soup_session_abort(t->session);
  g_clear_object(&t->session);
  g_object_unref(t->cancel);
  delete t;
}

void read_next(Transfer* t);

// The body has ended, at its end or (`broken`) with an error: whole only when it reached
// its end and as many bytes as announced came as sent.
void transfer_done(Transfer* t, bool broken) {
  SoupMessageMetrics* metrics = soup_message_get_metrics(t->message);
  if (metrics == nullptr) {
    end_transfer(t, download::FailureCause::ConnectionLost);
    return;
  }
  const std::uint64_t arrived = soup_message_metrics_get_response_body_bytes_received(metrics);
  const auto announced = announced_length(soup_message_get_response_headers(t->message));
  if (download::cut_short(announced, arrived))
    end_transfer(t, download::FailureCause::CutShort);
  else if (broken)
    end_transfer(t, download::FailureCause::ConnectionLost);
  else
    end_transfer(t, std::nullopt);
}

void chunk_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
  g_bytes_unref(t->chunk);
  t->chunk = nullptr;
  if (!written) {
    const int code = write_errno(error);
    g_error_free(error);
    end_transfer(t, download::cause_of_write_error(code));
    return;
  }
  read_next(t);
}

void chunk_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (bytes == nullptr) {
    // A body that ended early may also end here.
    g_error_free(error);
    transfer_done(t, true);
    return;
  }
  if (g_bytes_get_size(bytes) == 0) {
    g_bytes_unref(bytes);
    transfer_done(t, false);
    return;
  }
  t->watch->arrived();
  t->chunk = bytes;
  gsize size = 0;
  const void* at = g_bytes_get_data(bytes, &size);
  g_output_stream_write_all_async(t->file, at, size, G_PRIORITY_DEFAULT, t->cancel, chunk_written, t);
}

void read_next(Transfer* t) {
  g_input_stream_read_bytes_async(t->body, CHUNK, G_PRIORITY_DEFAULT, t->cancel, chunk_read, t);
}

void transfer_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  t->body = soup_session_send_finish(SOUP_SESSION(source), result, nullptr);
  if (t->body == nullptr) {
    end_transfer(t, download::FailureCause::ConnectionLost);
    return;
  }
  const guint status = soup_message_get_status(t->message);
  if (status < 200 || status >= 300) {
    end_transfer(t, download::FailureCause::Refused);
    return;
  }
  const int fd = open(t->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    end_transfer(t, download::cause_of_write_error(errno));
    return;
  }
  t->file = g_unix_output_stream_new(fd, TRUE);
  t->watch->arrived();  // the headers
  read_next(t);
}

// Asks again with the page's cookies for that address, without following redirects (a
// cookie must not go elsewhere), as the web view would: same user agent.
void transfer_with_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  t->message = soup_message_new(SOUP_METHOD_GET, t->url.c_str());
  if (t->message == nullptr) {
    g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    end_transfer(t, download::FailureCause::ConnectionLost);
    return;
  }
  soup_message_add_flags(t->message, static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT | SOUP_MESSAGE_COLLECT_METRICS));
  GSList* listed = nullptr;  // libsoup takes the other kind of list
  for (GList* c = cookies; c != nullptr; c = c->next) listed = g_slist_prepend(listed, c->data);
  listed = g_slist_reverse(listed);
  if (listed != nullptr) soup_cookies_to_request(listed, t->message);
  g_slist_free(listed);
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  WebKitSettings* settings = webkit_settings_new();
  t->session = soup_session_new_with_options("user-agent", webkit_settings_get_user_agent(settings), nullptr);
  g_object_unref(settings);
  // The deadline counts from the request; a stall cancels whatever step is under way, and
  // that step ends the transfer.
  t->watch = std::make_unique<StallWatch>([t] { g_cancellable_cancel(t->cancel); });
  soup_session_send_async(t->session, t->message, G_PRIORITY_DEFAULT, t->cancel, transfer_answered, t);
}

void start_transfer(Downloads* downloads, const std::string& url, const std::string& path) {
  auto* t = new Transfer;
  t->downloads = downloads;
  t->url = url;
  t->path = path;
  t->partial = path + std::string(PARTIAL_ENDING);
  webkit_cookie_manager_get_cookies(webkit_web_context_get_cookie_manager(downloads->context), url.c_str(), nullptr,
                                    transfer_with_cookies, t);
}

// Why WebKit could not write the file: its message is worded in the network process's
// language, so the folder is looked at instead (WebKit has removed what it wrote).
download::FailureCause write_failure_cause(WebKitDownload* d, const std::string& path) {
  download::FolderProbe probe;
  gchar* folder = g_path_get_dirname(path.c_str());
  std::string existing = folder;
  g_free(folder);
  // A folder that could not be made: what stops it is where its nearest existing parent is.
  while (access(existing.c_str(), F_OK) != 0 && existing.size() > 1) {
    gchar* parent = g_path_get_dirname(existing.c_str());
    existing = parent;
    g_free(parent);
  }
  if (access(existing.c_str(), W_OK) != 0) probe.access_error = errno;
  struct statvfs fs {};
  if (statvfs(existing.c_str(), &fs) == 0) probe.free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  probe.needed = std::max<std::uint64_t>(announced_length(response_headers(d)).value_or(0),
                                         webkit_download_get_received_data_length(d));
  return download::cause_of_folder(probe);
}

}  // namespace

void install_download_handlers(WebKitWebContext* context, const ShellConfig& config, Proxy proxy) {
  // Lives as long as the web view, i.e. the process.
  auto* state = new Downloads{config, context, std::move(proxy), {}};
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
                           // WebKit's own transfer has the same deadline: a stall cancels it.
                           g_object_set_data_full(
                               G_OBJECT(d), WATCH_KEY, new StallWatch([d] { webkit_download_cancel(d); }),
                               +[](gpointer watch) { delete static_cast<StallWatch*>(watch); });
                           return TRUE;
                         }),
                         downloads);
        g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64, gpointer) {
                           if (auto* watch = static_cast<StallWatch*>(g_object_get_data(G_OBJECT(d), WATCH_KEY)))
                             watch->arrived();
                         }),
                         nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer data) {
                           g_object_set_data(G_OBJECT(d), FAILED_KEY, GINT_TO_POINTER(1));
                           auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(d), DESTINATION_KEY));
                           if (own == nullptr) return;  // cancelled by the shell before it had a place
                           auto* watch = static_cast<StallWatch*>(g_object_get_data(G_OBJECT(d), WATCH_KEY));
                           const bool stalled = watch != nullptr && watch->fired();
                           if (watch != nullptr) watch->stop();
                           std::optional<download::FailureCause> cause;
                           if (stalled)
                             cause = download::FailureCause::Stalled;
                           else if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION))
                             cause = write_failure_cause(d, own);
                           else if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                                     WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             cause = download::FailureCause::ConnectionLost;
                           if (cause) report_failure(static_cast<Downloads*>(data), own, *cause);
                         }),
                         downloads);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                           auto* downloads = static_cast<Downloads*>(data);
                           auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(d), DESTINATION_KEY));
                           if (own == nullptr) return;  // never given a place, or handed to a transfer of the shell
                           downloads->running.erase(own);
                           if (auto* watch = static_cast<StallWatch*>(g_object_get_data(G_OBJECT(d), WATCH_KEY)))
                             watch->stop();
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
                             report_failure(downloads, own, download::FailureCause::CutShort);
                             return;
                           }
                           reveal(own);
                         }),
                         downloads);
      }),
      state);
}

}  // namespace vantel::gtk
