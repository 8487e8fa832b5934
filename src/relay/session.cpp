// The session engine: connects, secures the connection, greets, sends a job's
// steps and hands the bytes that arrive to the reply reader (reply.cpp), which
// finds where each reply ends.
//
// TLS runs over memory BIOs: the engine moves the records between OpenSSL and
// the socket itself, so every socket read is preceded by the deadline check,
// every write uses MSG_NOSIGNAL (a peer that closed never raises SIGPIPE), and
// time-outs can be told apart from other errors.
#include "relay/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace vantel::relay {

namespace {

// What one socket operation came to.
enum class Io { Ok, Interrupted, Timeout, Closed, Error };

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

// Shortens the socket's read or write time-out (SO_RCVTIMEO, SO_SNDTIMEO) to
// what is left until `until`; false when nothing is left.
bool arm(int fd, int option, Deadline until) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
  if (left < 1000) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  return true;
}

// Writes all of `data` by `until`. The write time-out bounds the whole write,
// not each call, so a peer that takes a few bytes at a time cannot stretch it.
Io send_all(int fd, std::string_view data, Deadline until) {
  while (!data.empty()) {
    if (!arm(fd, SO_SNDTIMEO, until)) return Io::Timeout;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Io::Error;  // a write that takes no bytes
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

Received recv_some(int fd, char* into, std::size_t room) {
  const ssize_t n = ::recv(fd, into, room, 0);
  if (n > 0) return {Io::Ok, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Closed, 0};
  return {classify_errno(errno), 0};
}

void set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const auto to_timeval = [](std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
  };
  const timeval r = to_timeval(read);
  const timeval w = to_timeval(write);
  // Failures are ignored: the socket then keeps its previous time-outs.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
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

struct RelaySession::Impl final : ByteSource {
  RelayProtocol protocol = RelayProtocol::Imap;
  Deadline deadline{};
  int fd = -1;
  std::chrono::milliseconds socket_timeout = SOCKET_TIMEOUT;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* net_in = nullptr;   // records from the socket, owned by ssl
  BIO* net_out = nullptr;  // records for the socket, owned by ssl
  bool secure = false;
  // The first bytes the socket gave during the handshake (up to four).
  std::string handshake_head;

  ReplyReader reader{*this};
  std::array<char, READ_CHUNK> scratch{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // No close alert and no goodbye: drop the TLS state, close the socket once.
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    ERR_clear_error();
  }

  Deadline write_window() const { return Clock::now() + socket_timeout; }

  // Writes every pending TLS record to the socket by `until`.
  Io flush_tls(Deadline until) {
    while (BIO_ctrl_pending(net_out) > 0) {
      const int n = BIO_read(net_out, scratch.data(), static_cast<int>(scratch.size()));
      if (n <= 0) break;
      const Io io = send_all(fd, std::string_view(scratch.data(), static_cast<std::size_t>(n)), until);
      if (io != Io::Ok) return io;
    }
    return Io::Ok;
  }

  // One socket read, handed to the TLS client.
  Io pump_in() {
    const Received r = recv_some(fd, scratch.data(), scratch.size());
    if (r.io != Io::Ok) return r.io;
    if (!secure && handshake_head.size() < 4) {
      handshake_head.append(scratch.data(), std::min(r.bytes, 4 - handshake_head.size()));
    }
    if (BIO_write(net_in, scratch.data(), static_cast<int>(r.bytes)) != static_cast<int>(r.bytes)) {
      return Io::Error;
    }
    return Io::Ok;
  }

  Status<RelayFailure> start_tls() {
    // Whatever arrived in the clear after the upgrade answer is not trusted.
    reader.discard();

    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return fail(RelayFailure::Tls);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      return fail(RelayFailure::Tls);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, accept_presented_chain, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);

    ssl = SSL_new(ctx);
    if (ssl == nullptr) return fail(RelayFailure::Tls);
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
    SSL_set_bio(ssl, in, out);
    net_in = in;
    net_out = out;
    // The server is named by its IP address, so no server name is sent.
    SSL_set_connect_state(ssl);

    // The socket time-out bounds the handshake as a whole: a peer that
    // trickles its records a byte at a time still runs out of time.
    const Deadline until = Clock::now() + socket_timeout;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      // Flush first: a failing handshake may still have an alert to send.
      if (const Io io = flush_tls(until); io != Io::Ok) return fail(handshake_failure(io));
      if (r == 1) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return fail(RelayFailure::Tls);
      Io io;
      do {
        io = arm(fd, SO_RCVTIMEO, until) ? pump_in() : Io::Timeout;
      } while (io == Io::Interrupted);
      if (io != Io::Ok) return fail(handshake_failure(io));
    }
    set_timeouts(fd, socket_timeout, socket_timeout);
    secure = true;
    return {};
  }

  Status<RelayFailure> write_bytes(std::string_view data, Deadline until) {
    if (!secure) {
      const Io io = send_all(fd, data, until);
      if (io != Io::Ok) return fail(exchange_failure(io));
      return {};
    }
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), READ_CHUNK);
      ERR_clear_error();
      const int r = SSL_write(ssl, data.data(), static_cast<int>(n));
      if (r <= 0) return fail(RelayFailure::Protocol);
      data.remove_prefix(static_cast<std::size_t>(r));
      if (const Io io = flush_tls(until); io != Io::Ok) return fail(exchange_failure(io));
    }
    return {};
  }

  Status<RelayFailure> write_line(std::string_view text) {
    const Deadline until = write_window();
    if (text.size() <= 1024) {
      std::string line;
      line.reserve(text.size() + 2);
      line.append(text);
      line.append("\r\n");
      return write_bytes(line, until);
    }
    if (auto st = write_bytes(text, until); !st) return st;
    return write_bytes("\r\n", until);
  }

  // One read for the reply reader: appends to `buf` what the socket (or the
  // TLS client) gives, once the deadline has been checked.
  Status<RelayFailure> fill(std::string& buf) override {
    if (Clock::now() >= deadline) return fail(RelayFailure::Timeout);
    if (!secure) {
      const std::size_t old = buf.size();
      buf.resize(old + READ_CHUNK);
      const Received r = recv_some(fd, buf.data() + old, READ_CHUNK);
      buf.resize(old + r.bytes);
      if (r.io == Io::Ok || r.io == Io::Interrupted) return {};
      return fail(exchange_failure(r.io));
    }
    if (const Io io = flush_tls(write_window()); io != Io::Ok) return fail(exchange_failure(io));
    for (;;) {
      const std::size_t old = buf.size();
      buf.resize(old + READ_CHUNK);
      ERR_clear_error();
      const int r = SSL_read(ssl, buf.data() + old, static_cast<int>(READ_CHUNK));
      buf.resize(old + (r > 0 ? static_cast<std::size_t>(r) : 0));
      if (r > 0) return {};
      // A close alert, a broken record, anything but "more records needed".
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return fail(RelayFailure::Protocol);
      if (const Io io = flush_tls(write_window()); io != Io::Ok) return fail(exchange_failure(io));
      // Every socket read waits for the deadline check, even mid-record.
      if (Clock::now() >= deadline) return fail(RelayFailure::Timeout);
      const Io io = pump_in();
      if (io == Io::Interrupted) return {};
      if (io != Io::Ok) return fail(exchange_failure(io));
    }
  }

  Status<RelayFailure> expect_smtp(std::string_view command, int wanted, RelayFailure otherwise) {
    if (!command.empty()) {
      if (auto st = write_line(command); !st) return st;
    }
    std::string reply;
    const auto code = reader.read_smtp_reply(reply);
    if (!code) return fail(code.error());
    if (*code != wanted) return fail(otherwise);
    return {};
  }

  // Whether what answered our handshake was the clear greeting of a STARTTLS
  // bridge: one that spoke only after the first-byte wait had run out.
  bool answered_with_clear_greeting() const {
    return handshake_head.starts_with(protocol == RelayProtocol::Smtp ? "220" : "* OK");
  }

  // Detect: the bridge's first byte tells the mode. StartTls: the bridge is
  // known to speak first, however late.
  enum class Mode { Detect, StartTls };

  Status<RelayFailure> open(const SessionSettings& settings, Mode mode) {
    auto connected = connect_tcp(settings.host, settings.port, settings.connect_timeout);
    if (!connected) return fail(connected.error());
    fd = *connected;
    socket_timeout = settings.socket_timeout;

    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The first byte tells the mode: a bridge that speaks first wants
    // STARTTLS, a silent one waits for the TLS handshake.
    set_timeouts(fd, settings.first_byte_wait, settings.socket_timeout);
    bool speaks_first = mode == Mode::StartTls;
    while (!speaks_first) {
      char byte = 0;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
      if (n == 1) {
        speaks_first = true;
        break;
      }
      if (n == 0) return fail(RelayFailure::Protocol);
      const Io io = classify_errno(errno);
      if (io == Io::Interrupted) continue;
      if (io == Io::Timeout) break;
      return fail(RelayFailure::Protocol);
    }
    set_timeouts(fd, settings.socket_timeout, settings.socket_timeout);

    if (speaks_first) {
      if (protocol == RelayProtocol::Smtp) {
        if (auto st = expect_smtp({}, 220, RelayFailure::Protocol); !st) return st;
        if (auto st = expect_smtp("EHLO vantel", 250, RelayFailure::Protocol); !st) return st;
        if (auto st = expect_smtp("STARTTLS", 220, RelayFailure::Tls); !st) return st;
      } else {
        std::string greeting;
        if (auto st = reader.read_line(greeting); !st) return st;
        if (auto st = write_line("s STARTTLS"); !st) return st;
        for (;;) {
          std::string acc;
          const auto chunk = reader.read_imap_chunk(acc);
          if (!chunk) return fail(chunk.error());
          const TaggedStatus status =
              tagged_status(std::string_view(acc.data() + chunk->offset, chunk->length), "s");
          if (status == TaggedStatus::NotTagged) continue;
          if (status != TaggedStatus::Ok) return fail(RelayFailure::Tls);
          break;
        }
      }
      if (auto st = start_tls(); !st) return st;
      if (protocol == RelayProtocol::Smtp) {
        if (auto st = expect_smtp("EHLO vantel", 250, RelayFailure::Protocol); !st) return st;
      }
      return {};
    }

    if (auto st = start_tls(); !st) return st;
    if (protocol == RelayProtocol::Smtp) {
      if (auto st = expect_smtp({}, 220, RelayFailure::Protocol); !st) return st;
      if (auto st = expect_smtp("EHLO vantel", 250, RelayFailure::Protocol); !st) return st;
    } else {
      std::string greeting;
      if (auto st = reader.read_line(greeting); !st) return st;
    }
    return {};
  }

  Status<RelayFailure> run_smtp(const std::vector<Step>& steps, std::vector<std::string>& replies) {
    for (const Step& step : steps) {
      if (step.empty()) return fail(RelayFailure::Job);
      Status<RelayFailure> sent;
      if (step.size() == 1) {
        sent = write_line(step.front());
      } else {
        std::string joined;
        std::size_t total = 0;
        for (const std::string& piece : step) total += piece.size();
        joined.reserve(total);
        for (const std::string& piece : step) joined += piece;
        sent = write_line(joined);
      }
      if (!sent) return sent;
      std::string reply;
      const auto code = reader.read_smtp_reply(reply);
      if (!code) return fail(code.error());
      replies.push_back(std::move(reply));
      if (*code >= 400) return {};
    }
    return {};
  }

  Status<RelayFailure> run_imap(const std::vector<Step>& steps, std::vector<std::string>& replies) {
    for (const Step& step : steps) {
      if (step.empty()) return fail(RelayFailure::Job);
      const std::string_view tag = imap_tag(step.front());
      if (tag.empty()) return fail(RelayFailure::Job);

      std::string reply;
      const auto keep = [&reply](std::string& acc) {
        if (reply.empty()) {
          reply = std::move(acc);
        } else {
          reply += acc;
        }
        acc = std::string();
      };

      std::size_t next = 0;
      if (auto st = write_line(step[next++]); !st) return st;
      std::string acc;
      TaggedStatus status = TaggedStatus::NotTagged;
      for (;;) {
        const auto chunk = reader.read_imap_chunk(acc);
        if (!chunk) return fail(chunk.error());
        const std::string_view first(acc.data() + chunk->offset, chunk->length);
        if (next < step.size() && !first.empty() && first.front() == '+') {
          keep(acc);
          if (auto st = write_line(step[next++]); !st) return st;
          continue;
        }
        status = tagged_status(first, tag);
        if (status != TaggedStatus::NotTagged) {
          keep(acc);
          break;
        }
      }
      replies.push_back(std::move(reply));
      if (status == TaggedStatus::Refused) return {};
    }
    return {};
  }
};

RelaySession::RelaySession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelaySession::RelaySession(RelaySession&&) noexcept = default;
RelaySession& RelaySession::operator=(RelaySession&&) noexcept = default;
RelaySession::~RelaySession() = default;

Result<RelaySession, RelayFailure> open_session(RelayProtocol protocol, Deadline deadline,
                                                const SessionSettings& settings) {
  auto impl = std::make_unique<RelaySession::Impl>();
  impl->protocol = protocol;
  impl->deadline = deadline;
  // On failure the Impl goes out of scope here and closes the socket.
  auto opened = impl->open(settings, RelaySession::Impl::Mode::Detect);
  if (!opened && opened.error() == RelayFailure::Tls && impl->answered_with_clear_greeting()) {
    // A loaded machine can delay a STARTTLS bridge's greeting past the first-byte
    // wait; the greeting then answers our handshake. Once, connect again and
    // take the STARTTLS road, within the same deadline.
    impl = std::make_unique<RelaySession::Impl>();
    impl->protocol = protocol;
    impl->deadline = deadline;
    opened = impl->open(settings, RelaySession::Impl::Mode::StartTls);
  }
  if (!opened) return fail(opened.error());
  return RelaySession(std::move(impl));
}

Status<RelayFailure> run_steps(RelaySession& session, const std::vector<Step>& steps,
                               std::vector<std::string>& replies) {
  RelaySession::Impl& s = session.impl();
  return s.protocol == RelayProtocol::Smtp ? s.run_smtp(steps, replies) : s.run_imap(steps, replies);
}

}  // namespace vantel::relay
