#pragma once
// The socket under a relay session: the TCP connection to the bridge, its
// time-outs, and once secured the TLS client. It moves bytes and knows
// nothing of IMAP or SMTP; the session (session.cpp) speaks those.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay.h"
#include "relay/reply.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace vantel::relay {

// A TCP connection to host:port (IPv4) within the time-out, as a blocking
// socket the caller closes; RelayFailure::Unreachable otherwise.
Result<int, RelayFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                      std::chrono::milliseconds timeout);

class Connection final : public ByteSource {
 public:
  // What one socket operation came to.
  enum class Io { Ok, Interrupted, Timeout, Closed, Error };

  // Takes over `fd`, a connected socket. `deadline` is the job's: every read
  // waits for its check, and no wait goes past it. A read, a write or the
  // handshake fails with a time-out once no byte has moved for `socket_timeout`.
  Connection(int fd, Deadline deadline, std::chrono::milliseconds socket_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // No close alert: the TLS state is dropped and the socket closed.
  ~Connection() override;

  // Whether the bridge sends a byte within `wait`, or before the deadline if that comes
  // first (nothing is taken off the socket). A bridge that closes instead is a protocol
  // failure.
  Result<bool, RelayFailure> peer_speaks_first(std::chrono::milliseconds wait);

  // The TLS handshake; from then on reads and writes go through TLS.
  Status<RelayFailure> start_tls();
  bool secure() const { return secure_; }
  // The first bytes (up to four) the socket gave during the handshake, to
  // tell a clear greeting that answered it.
  std::string_view handshake_head() const { return handshake_head_; }

  // Sends the parts one after another as one stream of bytes.
  Status<RelayFailure> write_parts(std::initializer_list<std::string_view> parts);
  // Sends the pieces one after another and then CR LF.
  Status<RelayFailure> write_joined_line(const std::vector<std::string>& pieces);

  // One read: appends to `buf` what the socket (or the TLS client) gives,
  // once the job deadline has been checked.
  Status<RelayFailure> fill(std::string& buf) override;

 private:
  Status<RelayFailure> write_sequence(std::span<const std::string_view> parts);
  Status<RelayFailure> write_bytes(std::string_view data);
  Io flush_tls();
  Io pump_in();

  int fd_;
  Deadline deadline_;
  std::chrono::milliseconds socket_timeout_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* net_in_ = nullptr;   // records from the socket, owned by ssl_
  BIO* net_out_ = nullptr;  // records for the socket, owned by ssl_
  bool secure_ = false;
  std::string handshake_head_;
  std::vector<char> scratch_;
};

}  // namespace vantel::relay
