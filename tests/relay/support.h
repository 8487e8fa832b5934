#pragma once
// Test helpers for the relay: certificates made at test time, a scripted
// TCP/TLS server on an ephemeral loopback port, and a reader for result JSON.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/relay.h"

namespace relay_test {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey make_ec_key();

// A self-signed certificate for `key`, valid from `from_days` to `to_days`
// around now, with the common name `name`.
Cert make_self_signed(EVP_PKEY* key, const std::string& name, int from_days = -1, int to_days = 2);

// A private key whose public half is `shown`'s and whose private half is
// `signer`'s: a server using it with `shown`'s certificate signs its
// handshake with a key that does not belong to that certificate.
Pkey make_mismatched_key(EVP_PKEY* shown, EVP_PKEY* signer);

// What a scripted server presents in its handshakes.
struct Identity {
  Cert cert;
  Pkey key;
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
};
// A valid self-signed EC certificate and its key.
std::shared_ptr<Identity> default_identity();

// How a client ended the connection, seen from the server.
enum class Ending { CloseAlert, Eof, Data, Timeout };

// One accepted connection, driven by a script on the server's thread.
class Peer {
 public:
  Peer(int fd, std::shared_ptr<Identity> identity);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Writes in the clear or, after start_tls, over TLS; false once the client is gone.
  bool send(std::string_view bytes);
  // The next line through its LF; nullopt on EOF, error or time-out.
  std::optional<std::string> read_line();
  std::optional<std::string> read_exact(std::size_t n);
  // Reads one line and checks it; a mismatch is noted as a problem.
  bool expect(std::string_view line);
  // Server side of the handshake; on failure `tls_failure` holds OpenSSL's reason.
  bool start_tls();
  // Waits for the client to close, telling how it did.
  Ending ending(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  void close();
  void problem(std::string what);
  void set_read_timeout(std::chrono::milliseconds t);
  // A fixed receive buffer (SO_RCVBUF): the kernel holds no more than this of what the
  // client sent and the script has not read.
  void set_receive_buffer(int bytes);

  int tls_failure_reason = 0;
  std::string tls_version;
  bool sni_sent = false;
  std::vector<std::string> problems;
  std::vector<std::string> lines;  // every line read, in order

 private:
  bool fill();
  int fd_;
  std::shared_ptr<Identity> identity_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Accepts `connections` connections one after another (or all at once when
// `parallel` is set) and runs the script on each.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;
  explicit ScriptedServer(Script script, int connections = 1, bool parallel = false,
                          std::shared_ptr<Identity> identity = default_identity());
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the scripts to end; returns every problem they noted.
  std::vector<std::string> finish();
  int accepted() const { return accepted_.load(); }
  // Lines read by the scripts, across connections.
  std::vector<std::string> lines();
  // Facts of the first connection's handshake.
  int tls_failure_reason();
  std::string tls_version();
  bool sni_sent();

 private:
  void serve();
  Script script_;
  int connections_;
  bool parallel_;
  std::shared_ptr<Identity> identity_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> problems_;
  std::vector<std::string> lines_;
  int first_reason_ = 0;
  std::string first_version_;
  bool first_sni_ = false;
  std::thread thread_;
  bool finished_ = false;
};

// A port on which nothing listens (bound once, then released).
std::uint16_t closed_port();

// Settings that point both protocols at `port`, with a short first-byte wait
// and socket time-out unless told otherwise.
vantel::relay::RelaySettings settings_for(std::uint16_t port,
                                          std::chrono::milliseconds first_byte_wait = std::chrono::milliseconds(300),
                                          std::chrono::milliseconds socket_timeout = std::chrono::milliseconds(3000));

// A result text read back: the error (empty for null) and the decoded replies.
struct Outcome {
  bool well_formed = false;
  std::optional<std::string> error;
  std::vector<std::string> replies;
};
Outcome read_result(const std::string& text);
std::string base64_decode(std::string_view text);

// A JSON job text from a protocol and steps (each step a list of pieces).
std::string job_text(std::string_view protocol, const std::vector<std::vector<std::string>>& steps);

// `prefix` followed by the decimal `n`, as in the tag "t3". (GCC 12 warns wrongly
// about overlapping copies in `"t" + std::to_string(n)` once it is inlined at -O3.)
inline std::string numbered(std::string_view prefix, std::size_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

// Server script fragments for the usual openings.
void smtp_starttls_opening(Peer& peer);
void smtp_implicit_opening(Peer& peer);
void imap_starttls_opening(Peer& peer);
void imap_implicit_opening(Peer& peer);

}  // namespace relay_test
