// TLS runs over memory BIOs: the connection moves the records between OpenSSL
// and the socket itself, so every socket read is preceded by the deadline
// check, every write uses MSG_NOSIGNAL (a peer that closed never raises
// SIGPIPE), and time-outs can be told apart from other errors. Every wait is a
// poll: for a read, a write or the handshake, the socket time-out is how long no
// byte may move, and the job's deadline bounds the whole.
#include "relay/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantel::relay {

namespace {

using Io = Connection::Io;

// One SSL_write takes this much: four full records, sent to the socket in
// one go, instead of a send per record.
constexpr std::size_t WRITE_CHUNK = 4 * 16384;
// Room for what one SSL_write of WRITE_CHUNK leaves in the output BIO (the
// records' headers and tags included), and for one socket read.
constexpr std::size_t SCRATCH_SIZE = WRITE_CHUNK + 4096;
// Parts up to this size are gathered and sent together; larger ones go as
// they are, never copied.
constexpr std::size_t GATHER_LIMIT = 1024;
// While a read or a write waits, how often it looks whether the peer has taken bytes off
// the socket's queue (see wait_moving).
constexpr std::chrono::milliseconds PROGRESS_LOOK{100};

Io classify_errno(int err) {
  if (err == EINTR) return Io::Interrupted;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return Io::Timeout;
  return Io::Error;
}

// In the exchange a closed peer or any other socket error is a protocol failure.
RelayFailure exchange_failure(Io io) {
  return io == Io::Timeout ? RelayFailure::Timeout : RelayFailure::Protocol;
}

// During the handshake anything but a time-out is a TLS failure.
RelayFailure handshake_failure(Io io) {
  return io == Io::Timeout ? RelayFailure::Timeout : RelayFailure::Tls;
}

// Waits until the socket is ready for `events` (POLLIN, POLLOUT), by `until` at the
// latest. Ready includes an error or a hang-up: the call that follows reports it.
Io wait_ready(int fd, short events, Deadline until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Io::Timeout;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (r > 0) return Io::Ok;
    if (r < 0 && errno != EINTR) return Io::Error;
    // Timed out or interrupted: the time left decides.
  }
}

// Bytes written to the socket that the peer has not yet acknowledged; -1 when unknown.
int unsent(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Waits until the socket is ready for `events`, as long as bytes move: it gives up
// once `stall` has passed with no byte moved either way, or at `deadline`. The socket
// wakes a writer only once a good part of its buffer is free, and a peer still taking
// a long message answers only after it, so what the peer takes off our socket's queue
// counts as bytes moved too.
Io wait_moving(int fd, short events, std::chrono::milliseconds stall, Deadline deadline) {
  Deadline quiet_until = std::min(Clock::now() + stall, deadline);
  int queued = unsent(fd);
  for (;;) {
    const Io io = wait_ready(fd, events, std::min(quiet_until, Clock::now() + PROGRESS_LOOK));
    if (io != Io::Timeout) return io;
    const auto now = Clock::now();
    if (now >= quiet_until) return Io::Timeout;
    const int now_queued = unsent(fd);
    if (now_queued >= 0 && now_queued < queued) quiet_until = std::min(now + stall, deadline);
    queued = now_queued;
  }
}

// Writes all of `data`. A peer that is slow but takes bytes is waited for: only
// `stall` without a byte moved ends the write, and `deadline` bounds it as a whole.
Io send_all(int fd, std::string_view data, std::chrono::milliseconds stall, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Io::Error;  // a write that takes no bytes
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const Io io = wait_moving(fd, POLLOUT, stall, deadline); io != Io::Ok) return io;
      continue;
    }
    const Io io = classify_errno(errno);
    if (io == Io::Interrupted) continue;
    return io;
  }
  return Io::Ok;
}

struct Received {
  Io io;
  std::size_t bytes;
};

// One read of what the socket has, waiting for it as wait_moving does.
Received recv_some(int fd, char* into, std::size_t room, std::chrono::milliseconds stall, Deadline deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, room, MSG_DONTWAIT);
    if (n > 0) return {Io::Ok, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::Closed, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const Io io = wait_moving(fd, POLLIN, stall, deadline); io != Io::Ok) return {io, 0};
      continue;
    }
    return {classify_errno(errno), 0};
  }
}

// The bridge presents its own self-signed certificate; the chain is taken as
// it is. OpenSSL still checks the handshake signatures (ServerKeyExchange in
// TLS 1.2, CertificateVerify in TLS 1.3) against the end-entity certificate's
// key: those checks do not go through this callback.
int accept_presented_chain(X509_STORE_CTX* /*store*/, void* /*arg*/) { return 1; }

}  // namespace

Result<int, RelayFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                      std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail(RelayFailure::Unreachable);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(RelayFailure::Unreachable);
  const auto give_up = [fd] {
    ::close(fd);
    return fail(RelayFailure::Unreachable);
  };

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return give_up();
    const Deadline until = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return give_up();
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) break;
      if (r == 0) return give_up();
      if (errno != EINTR) return give_up();
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return give_up();
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return give_up();
  return fd;
}

Connection::Connection(int fd, Deadline deadline, std::chrono::milliseconds socket_timeout)
    : fd_(fd), deadline_(deadline), socket_timeout_(socket_timeout), scratch_(SCRATCH_SIZE) {
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  // No close alert and no goodbye: drop the TLS state, close the socket once.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ERR_clear_error();
}

Result<bool, RelayFailure> Connection::peer_speaks_first(std::chrono::milliseconds wait) {
  const Deadline until = std::min(Clock::now() + wait, deadline_);
  for (;;) {
    const Io ready = wait_ready(fd_, POLLIN, until);
    if (ready == Io::Timeout) return false;
    if (ready != Io::Ok) return fail(RelayFailure::Protocol);
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) return true;
    if (n == 0) return fail(RelayFailure::Protocol);
    const Io io = classify_errno(errno);
    if (io != Io::Interrupted && io != Io::Timeout) return fail(RelayFailure::Protocol);
  }
}

// Writes every pending TLS record to the socket.
Connection::Io Connection::flush_tls() {
  while (BIO_ctrl_pending(net_out_) > 0) {
    const int n = BIO_read(net_out_, scratch_.data(), static_cast<int>(scratch_.size()));
    if (n <= 0) break;
    const Io io = send_all(fd_, std::string_view(scratch_.data(), static_cast<std::size_t>(n)), socket_timeout_,
                           deadline_);
    if (io != Io::Ok) return io;
  }
  return Io::Ok;
}

// One socket read, handed to the TLS client.
Connection::Io Connection::pump_in() {
  const Received r = recv_some(fd_, scratch_.data(), READ_CHUNK, socket_timeout_, deadline_);
  if (r.io != Io::Ok) return r.io;
  if (!secure_ && handshake_head_.size() < 4) {
    handshake_head_.append(scratch_.data(), std::min(r.bytes, 4 - handshake_head_.size()));
  }
  if (BIO_write(net_in_, scratch_.data(), static_cast<int>(r.bytes)) != static_cast<int>(r.bytes)) {
    return Io::Error;
  }
  return Io::Ok;
}

Status<RelayFailure> Connection::start_tls() {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return fail(RelayFailure::Tls);
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION) != 1) {
    return fail(RelayFailure::Tls);
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, accept_presented_chain, nullptr);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return fail(RelayFailure::Tls);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return fail(RelayFailure::Tls);
  }
  // An empty input BIO means "more records needed", not end of stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl_, in, out);
  net_in_ = in;
  net_out_ = out;
  // The server is named by its IP address, so no server name is sent.
  SSL_set_connect_state(ssl_);

  // Each read and write of the handshake may wait the socket time-out for a byte; a
  // peer that trickles its records a byte at a time still meets the job's deadline.
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    // Flush first: a failing handshake may still have an alert to send.
    if (const Io io = flush_tls(); io != Io::Ok) return fail(handshake_failure(io));
    if (r == 1) break;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return fail(RelayFailure::Tls);
    Io io;
    do {
      io = pump_in();
    } while (io == Io::Interrupted);
    if (io != Io::Ok) return fail(handshake_failure(io));
  }
  secure_ = true;
  return {};
}

Status<RelayFailure> Connection::write_bytes(std::string_view data) {
  if (!secure_) {
    const Io io = send_all(fd_, data, socket_timeout_, deadline_);
    if (io != Io::Ok) return fail(exchange_failure(io));
    return {};
  }
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), WRITE_CHUNK);
    ERR_clear_error();
    const int r = SSL_write(ssl_, data.data(), static_cast<int>(n));
    if (r <= 0) return fail(RelayFailure::Protocol);
    data.remove_prefix(static_cast<std::size_t>(r));
    if (const Io io = flush_tls(); io != Io::Ok) return fail(exchange_failure(io));
  }
  return {};
}

Status<RelayFailure> Connection::write_sequence(std::span<const std::string_view> parts) {
  std::string gathered;
  for (const std::string_view part : parts) {
    if (part.size() <= GATHER_LIMIT) {
      gathered += part;
      continue;
    }
    if (!gathered.empty()) {
      TRY(write_bytes(gathered));
      gathered.clear();
    }
    TRY(write_bytes(part));
  }
  if (!gathered.empty()) TRY(write_bytes(gathered));
  return {};
}

Status<RelayFailure> Connection::write_parts(std::initializer_list<std::string_view> parts) {
  return write_sequence(std::span<const std::string_view>(parts.begin(), parts.size()));
}

Status<RelayFailure> Connection::write_joined_line(const std::vector<std::string>& pieces) {
  std::vector<std::string_view> parts(pieces.begin(), pieces.end());
  parts.emplace_back("\r\n");
  return write_sequence(parts);
}

Status<RelayFailure> Connection::fill(std::string& buf) {
  if (Clock::now() >= deadline_) return fail(RelayFailure::Timeout);
  if (!secure_) {
    const std::size_t old = buf.size();
    buf.resize(old + READ_CHUNK);
    const Received r = recv_some(fd_, buf.data() + old, READ_CHUNK, socket_timeout_, deadline_);
    buf.resize(old + r.bytes);
    if (r.io == Io::Ok || r.io == Io::Interrupted) return {};
    return fail(exchange_failure(r.io));
  }
  if (const Io io = flush_tls(); io != Io::Ok) return fail(exchange_failure(io));
  for (;;) {
    const std::size_t old = buf.size();
    buf.resize(old + READ_CHUNK);
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf.data() + old, static_cast<int>(READ_CHUNK));
    buf.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
    if (r > 0) return {};
    // A close alert, a broken record, anything but "more records needed".
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return fail(RelayFailure::Protocol);
    if (const Io io = flush_tls(); io != Io::Ok) return fail(exchange_failure(io));
    // Every socket read waits for the deadline check, even mid-record.
    if (Clock::now() >= deadline_) return fail(RelayFailure::Timeout);
    const Io io = pump_in();
    if (io == Io::Interrupted) return {};
    if (io != Io::Ok) return fail(exchange_failure(io));
  }
}

}  // namespace vantel::relay
