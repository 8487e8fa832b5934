#pragma once
// One connection to the mail bridge: connect, detect the TLS mode from the
// bridge's first byte, secure the connection, greet, then send a job's steps
// and gather the raw replies. Where a reply ends is reply.h's business.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay.h"
#include "relay/reply.h"

namespace vantel::relay {

class RelaySession {
 public:
  struct Impl;
  explicit RelaySession(std::unique_ptr<Impl> impl);
  RelaySession(RelaySession&&) noexcept;
  RelaySession& operator=(RelaySession&&) noexcept;
  // Closing drops the TLS state without a close alert and closes the socket.
  ~RelaySession();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a session for the protocol; on failure the socket is already closed.
Result<RelaySession, RelayFailure> open_session(RelayProtocol protocol, Deadline deadline,
                                                const SessionSettings& settings);

// Sends the steps in order and appends one reply per finished step. Returns
// normally when all steps ran or the bridge refused one.
Status<RelayFailure> run_steps(RelaySession& session, const std::vector<Step>& steps,
                               std::vector<std::string>& replies);

// A TCP connection to host:port (IPv4) within the time-out, as a blocking
// socket the caller closes; RelayFailure::Unreachable otherwise.
Result<int, RelayFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                      std::chrono::milliseconds timeout);

}  // namespace vantel::relay
