#pragma once
// The updater's HTTP client (libcurl): GET only, http and https only (the first
// address and every redirect), redirects followed up to a small limit, a status
// from 400 to 599 reported as an error, proxies from the usual environment
// variables, SSL_CERT_FILE / SSL_CERT_DIR honoured as the trusted CAs.
#include <chrono>
#include <cstddef>
#include <string>

#include "common/result.h"

namespace vantel::update {

// One read from a response body is at most this many bytes.
inline constexpr std::size_t DOWNLOAD_BUFFER = 65'536;

struct HttpOptions {
  long max_redirects = 10;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The transfer is abandoned when fewer than `low_speed_bytes` arrive per
  // second for `low_speed_time`: a stalled server, or one that trickles a few
  // bytes a second, cannot hold a thread for ever.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time = std::chrono::seconds(60);
  // Whole-transfer cap; zero means none (an archive may be of any length).
  std::chrono::milliseconds total_timeout = std::chrono::milliseconds(0);
};

// The manifest is small: besides the stall guard it gets an overall cap.
HttpOptions manifest_http_options();
// The archive has no overall cap, only the stall guard.
HttpOptions archive_http_options();

// Receives a response body. `open` is called once, after the final response's
// status has been accepted and before the first byte (also for an empty body);
// `write` gets each piece as it arrives, at most DOWNLOAD_BUFFER bytes.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status<> open() = 0;
  virtual Status<> write(const char* data, std::size_t size) = 0;
};

// GET `url`, streaming the body into `sink`. A failure of the sink ends the
// transfer and is the result.
Status<> http_get(const std::string& url, const HttpOptions& options, BodySink& sink);

// GET `url` into memory; a body longer than `limit` bytes is a failure.
Result<std::string> http_get_text(const std::string& url, std::size_t limit, const HttpOptions& options);

// Frees what OpenSSL keeps for the calling thread (its random generators). A
// thread that has finished with HTTPS calls it before its last post, so that
// nothing of it is left when the process ends right after that post.
void release_thread_tls_state();

}  // namespace vantel::update
