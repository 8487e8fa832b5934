#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace relay_test {

Pkey make_ec_key() { return Pkey(EVP_EC_gen("P-256")); }

Cert make_self_signed(EVP_PKEY* key, const std::string& name, int from_days, int to_days) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^63, so its DER form needs no extra zero octet to
  // stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are seconds from now: -1 day becomes -86400, which makes the certificate valid
  // already, while a negative to_days yields an expired one.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(to_days) * 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it. Issuer equal to subject, signed with the certificate's own key, is what
  // makes it self-signed.
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

Pkey make_mismatched_key(EVP_PKEY* shown, EVP_PKEY* signer) {
  std::size_t len = 0;
  // With a null buffer this call only reports the length (65 bytes for an uncompressed P-256
  // point); the second call fills the vector.
  EVP_PKEY_get_octet_string_param(shown, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
  std::vector<unsigned char> pub(len);
  EVP_PKEY_get_octet_string_param(shown, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len);
  BIGNUM* priv = nullptr;
  EVP_PKEY_get_bn_param(signer, OSSL_PKEY_PARAM_PRIV_KEY, &priv);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), len);
  // The builder keeps references to pub and priv until OSSL_PARAM_BLD_to_param copies them, so
  // both must stay alive up to that call. priv was allocated by the getter and is freed below.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  // If either step fails, out stays null and the caller gets an empty Pkey, so callers have to
  // check the result before using it.
  if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return Pkey(out);
}

std::shared_ptr<Identity> default_identity() {
  // Built once, on first use, and then shared by every server that takes the default; a change
  // made through one pointer would show up in all of them.
  static const std::shared_ptr<Identity> identity = [] {
    auto id = std::make_shared<Identity>();
    id->key = make_ec_key();
    id->cert = make_self_signed(id->key.get(), "relay-test");
    return id;
  }();
  return identity;
}

// ---- Peer ----

namespace {
// Records whether the ClientHello carried a host name. Returning OK lets the handshake go on
// either way, so the test can judge the flag afterwards.
int record_server_name(SSL* ssl, int* /*alert*/, void* arg) {
  auto* peer = static_cast<Peer*>(arg);
  peer->sni_sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace

// Takes ownership of fd, which close() releases. The initial five-second time-out keeps a silent
// client from blocking the script's thread forever.
Peer::Peer(int fd, std::shared_ptr<Identity> identity) : fd_(fd), identity_(std::move(identity)) {
  set_read_timeout(std::chrono::milliseconds(5000));
}

Peer::~Peer() { close(); }

void Peer::set_receive_buffer(int bytes) { (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void Peer::set_read_timeout(std::chrono::milliseconds t) {
  timeval tv{};
  // Splits milliseconds into the two timeval fields: 5300 becomes 5 s and 300000 us. A value of
  // zero would switch the time-out off rather than make calls return at once.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// SSL_free sends no close_notify, so a TLS client sees the connection end without an alert. The
// descriptor is closed separately because SSL_set_fd does not hand it over. Resetting the members
// makes a second call harmless, which the destructor relies on after a script has closed the peer
// itself.
void Peer::close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Peer::problem(std::string what) { problems.push_back(std::move(what)); }

bool Peer::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so one call is capped at 1 MiB and the loop sends the rest.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        // OpenSSL's error queue belongs to the thread; an entry left here could distort a later
        // SSL_get_error on the same thread.
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

// Appends at least one byte to buf_ or returns false. EOF, time-out and error look the same to the
// caller; ending() is the method that tells them apart.
bool Peer::fill() {
  if (fd_ < 0) return false;
  char chunk[16384];
  for (;;) {
    int n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) ERR_clear_error();
    } else {
      n = static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Bytes after the LF stay in buf_ for the next read: from "a1 NOOP\r\na2" it returns the first
// nine bytes and keeps "a2". An unfinished line also stays buffered when fill fails.
std::optional<std::string> Peer::read_line() {
  for (;;) {
    const std::size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      lines.push_back(line);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// Unlike read_line, this adds nothing to lines. On failure the bytes received so far remain in
// buf_.
std::optional<std::string> Peer::read_exact(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// The comparison includes the line ending, so callers pass the CRLF too. A mismatched line is
// still consumed, and the script runs on unless it checks the result.
bool Peer::expect(std::string_view line) {
  const auto got = read_line();
  if (!got) {
    problem("expected " + std::string(line) + " but the client was gone");
    return false;
  }
  if (*got != line) {
    problem("expected " + std::string(line) + " but got " + *got);
    return false;
  }
  return true;
}

bool Peer::start_tls() {
  // Fill takes whatever has arrived, so bytes sent right behind the previous command end up here.
  // They are reported and dropped, so that clear text is never read as if it had come over TLS.
  if (!buf_.empty()) problem("bytes in the clear before the handshake");
  buf_.clear();
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, identity_->min_version);
  SSL_CTX_set_max_proto_version(ctx_, identity_->max_version);
  SSL_CTX_set_tlsext_servername_callback(ctx_, record_server_name);
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  // Loading the key compares only its public half with the certificate, which is why a key from
  // make_mismatched_key passes here.
  if (SSL_CTX_use_certificate(ctx_, identity_->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, identity_->key.get()) != 1) {
    problem("the test identity does not load");
    ERR_clear_error();
    return false;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_accept(ssl_) != 1) {
    // The newest queue entry holds the reason, such as an alert from the client, and must be read
    // before the queue is cleared.
    tls_failure_reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  tls_version = SSL_get_version(ssl_);
  return true;
}

// Unread buffered bytes count as Data before the socket is touched. The new time-out stays in
// force afterwards, and a byte read here is not put back into buf_.
Ending Peer::ending(std::chrono::milliseconds wait) {
  if (!buf_.empty()) return Ending::Data;
  set_read_timeout(wait);
  char byte;
  if (ssl_ != nullptr) {
    const int n = SSL_read(ssl_, &byte, 1);
    if (n > 0) return Ending::Data;
    // SSL_get_error inspects the error queue, so it has to run before the queue is cleared.
    const int err = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return Ending::CloseAlert;
    // An expired SO_RCVTIMEO reaches OpenSSL as a retryable read, hence WANT_READ means time-out
    // here.
    if (err == SSL_ERROR_WANT_READ) return Ending::Timeout;
    return Ending::Eof;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n > 0) return Ending::Data;
    if (n == 0) return Ending::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Ending::Timeout;
    return Ending::Eof;
  }
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(Script script, int connections, bool parallel, std::shared_ptr<Identity> identity)
    : script_(std::move(script)), connections_(connections), parallel_(parallel), identity_(std::move(identity)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and the members are set, since serve uses them at
  // once. Clients may connect as soon as the constructor returns; the backlog holds them until
  // accept.
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // Ends the accept loop at its next check and suppresses the complaint about missing connections.
  // A script already running is still waited for.
  stopping_ = true;
  finish();
}

void ScriptedServer::serve() {
  // A client that went away must show as a failed write here, not as SIGPIPE.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  std::vector<std::thread> workers;
  const auto run = [this](int fd, bool first) {
    // The signal mask is per thread. OpenSSL writes to the socket without MSG_NOSIGNAL, so the
    // thread that runs a script needs SIGPIPE blocked.
    sigset_t b;
    sigemptyset(&b);
    sigaddset(&b, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &b, nullptr);
    Peer peer(fd, identity_);
    script_(peer);
    // Locked only after the script has returned, so parallel scripts do not hold each other up.
    // They do share one script_, so state it captures needs its own synchronisation.
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.insert(problems_.end(), peer.problems.begin(), peer.problems.end());
    lines_.insert(lines_.end(), peer.lines.begin(), peer.lines.end());
    if (first) {
      first_reason_ = peer.tls_failure_reason;
      first_version_ = peer.tls_version;
      first_sni_ = peer.sni_sent;
    }
  };
  // One deadline covers all accepts, so a client that never connects makes the test fail instead
  // of hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < connections_;) {
    if (stopping_ || std::chrono::steady_clock::now() > until) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) problems_.push_back("fewer connections than expected");
      break;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll lets the loop notice stopping_ within about 50 ms; i advances only after a
    // successful accept.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    const bool first = i == 0;
    ++i;
    if (parallel_) {
      workers.emplace_back(run, fd, first);
    } else {
      run(fd, first);
    }
  }
  for (auto& w : workers) w.join();
}

// finished_ lets a test call this and the destructor call it again without joining twice. It is
// not guarded by the mutex, so calls belong on one thread.
std::vector<std::string> ScriptedServer::finish() {
  if (!finished_) {
    thread_.join();
    ::close(listen_fd_);
    finished_ = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

// Complete only after finish. With parallel scripts, the groups follow the order in which the
// scripts ended.
std::vector<std::string> ScriptedServer::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int ScriptedServer::tls_failure_reason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_reason_;
}

std::string ScriptedServer::tls_version() {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_version_;
}

bool ScriptedServer::sni_sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_sni_;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

vantel::relay::RelaySettings settings_for(std::uint16_t port, std::chrono::milliseconds first_byte_wait,
                                          std::chrono::milliseconds socket_timeout) {
  vantel::relay::RelaySettings s;
  for (auto* session : {&s.imap, &s.smtp}) {
    session->port = port;
    session->first_byte_wait = first_byte_wait;
    session->socket_timeout = socket_timeout;
  }
  return s;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return "<not base64>";
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YQ==" gives n = 3, and removing two
  // leaves the single byte "a".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Outcome read_result(const std::string& text) {
  Outcome outcome;
  // Parsing without exceptions turns bad JSON into a discarded value, so any wrong shape returns
  // with well_formed still false.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != 2 || !doc.contains("error") ||
      !doc.contains("replies") || !doc["replies"].is_array()) {
    return outcome;
  }
  // Compact, with "error" first.
  outcome.well_formed = text.starts_with("{\"error\":") && text.find_first_of(" \n\r\t") == std::string::npos;
  if (doc["error"].is_string()) {
    outcome.error = doc["error"].get<std::string>();
  } else if (!doc["error"].is_null()) {
    outcome.well_formed = false;
  }
  for (const auto& reply : doc["replies"]) {
    if (!reply.is_string()) {
      outcome.well_formed = false;
      continue;
    }
    outcome.replies.push_back(base64_decode(reply.get<std::string>()));
  }
  return outcome;
}

std::string job_text(std::string_view protocol, const std::vector<std::vector<std::string>>& steps) {
  nlohmann::json job;
  // The steps become nested arrays: "imap" with {{"a1 NOOP"}} gives
  // {"protocol":"imap","steps":[["a1 NOOP"]]}. dump throws on text that is not valid UTF-8.
  job["protocol"] = std::string(protocol);
  job["steps"] = steps;
  return job.dump();
}

// The client must greet twice, because SMTP drops what was learnt before TLS; AUTH is offered only
// in the second reply.
void smtp_starttls_opening(Peer& peer) {
  peer.send("220 scripted ESMTP\r\n");
  peer.expect("EHLO vantel\r\n");
  peer.send("250-scripted\r\n250 STARTTLS\r\n");
  peer.expect("STARTTLS\r\n");
  peer.send("220 go ahead\r\n");
  if (!peer.start_tls()) peer.problem("handshake failed");
  peer.expect("EHLO vantel\r\n");
  peer.send("250-scripted\r\n250 AUTH PLAIN\r\n");
}

// The handshake precedes the banner, so the client has to speak first.
void smtp_implicit_opening(Peer& peer) {
  if (!peer.start_tls()) peer.problem("handshake failed");
  peer.send("220 scripted ESMTP\r\n");
  peer.expect("EHLO vantel\r\n");
  peer.send("250-scripted\r\n250 AUTH PLAIN\r\n");
}

// The tag "s" is part of the exact match. No second greeting follows the handshake, so the script
// continues with the client's next command.
void imap_starttls_opening(Peer& peer) {
  peer.send("* OK scripted IMAP ready\r\n");
  peer.expect("s STARTTLS\r\n");
  peer.send("s OK begin TLS now\r\n");
  if (!peer.start_tls()) peer.problem("handshake failed");
}

void imap_implicit_opening(Peer& peer) {
  if (!peer.start_tls()) peer.problem("handshake failed");
  peer.send("* OK scripted IMAP ready\r\n");
}

}  // namespace relay_test
