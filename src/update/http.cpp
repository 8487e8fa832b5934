#include "update/http.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "common/text.h"

namespace vantel::update {

HttpOptions manifest_http_options() {
  HttpOptions options;
  options.total_timeout = std::chrono::minutes(5);
  return options;
}

HttpOptions archive_http_options() { return HttpOptions{}; }

namespace {

// libcurl's global setup is to run once per process; call_once makes other threads wait until it
// is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_web_scheme(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && equals_ascii_ignoring_case(std::string_view(url).substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

struct Transfer {
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool opened = false;
  std::optional<std::string> failure;

  // The final response's status has arrived: refuse an error status, then open the sink.
  bool begin() {
    // Set before the checks, so begin runs once per transfer whatever its outcome.
    opened = true;
    // libcurl discards the bodies of redirects it follows, so this is the last response's status:
    // 404 is reported as a client error, 503 as a server error.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
      char* where = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &where);
      failure = "HTTP status " + std::to_string(status) + (status < 500 ? " (client error)" : " (server error)") +
                " for " + (where ? where : "");
      return false;
    }
    if (auto s = sink->open(); !s) {
      failure = s.error();
      return false;
    }
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Returning CURL_WRITEFUNC_ERROR makes libcurl abandon the transfer; the reason is already in
  // failure.
  if (!t->opened && !t->begin()) return CURL_WRITEFUNC_ERROR;
  if (auto s = t->sink->write(data, length); !s) {
    t->failure = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Frees the handle on every return path. Copying is off because two owners would clean up the same
// handle twice.
struct EasyHandle {
  CURL* h;
  EasyHandle() : h(curl_easy_init()) {}
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

}  // namespace

Status<> http_get(const std::string& url, const HttpOptions& options, BodySink& sink) {
  if (!has_web_scheme(url)) return fail("not an http or https address: " + url);
  global_init();
  EasyHandle easy;
  if (!easy.h) return fail("cannot start an HTTP transfer");
  CURL* h = easy.h;
  char detail[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // transfers run on threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // curl_easy_setopt is variadic and reads a long here, so the count needs an explicit conversion.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BUFFER));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // libcurl carries its own CA location; the variables the system's TLS tools
  // read take precedence, as they do for those tools.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  const CURLcode code = curl_easy_perform(h);
  // Comes before the libcurl code because a refusal also makes curl_easy_perform fail, with a less
  // exact text.
  if (transfer.failure) return fail(*transfer.failure);
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0') text += std::string(": ") + detail;
    return fail(text + " (" + url + ")");
  }
  // An empty body never reaches on_body, so its status check and the sink's opening happen here:
  // an empty 404 still fails, and an empty 200 still opens the sink.
  if (!transfer.opened && !transfer.begin()) return fail(*transfer.failure);
  return {};
}

namespace {

class TextSink : public BodySink {
 public:
  explicit TextSink(std::size_t limit) : limit_(limit) {}
  Status<> open() override { return {}; }
  Status<> write(const char* data, std::size_t size) override {
    // The text never grows past limit_, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 fail.
    if (size > limit_ - text.size()) return fail("body longer than " + std::to_string(limit_) + " bytes");
    text.append(data, size);
    return {};
  }
  std::string text;

 private:
  std::size_t limit_;
};

}  // namespace

Result<std::string> http_get_text(const std::string& url, std::size_t limit, const HttpOptions& options) {
  TextSink sink(limit);
  TRY(http_get(url, options, sink));
  // A member is not moved out by a plain return, so std::move avoids copying the whole body.
  return std::move(sink.text);
}

void release_thread_tls_state() { OPENSSL_thread_stop(); }

}  // namespace vantel::update
