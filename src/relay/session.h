#pragma once
// One session with the mail bridge: detect the TLS mode from the bridge's
// first byte, secure the connection, greet, then send a job's steps and
// gather the raw replies. The socket and TLS are connection.h's business;
// where a reply ends is reply.h's.
#include <memory>
#include <string>
#include <vector>

#include "relay/connection.h"
#include "relay/relay.h"

namespace vantel::relay {

class RelaySession {
 public:
  RelaySession(RelaySession&&) noexcept;
  RelaySession& operator=(RelaySession&&) noexcept;
  // Closing drops the TLS state without a close alert and closes the socket.
  ~RelaySession();

  // Sends the steps in order and appends one reply per finished step. Returns
  // normally when all steps ran or the bridge refused one.
  Status<RelayFailure> run_steps(const std::vector<Step>& steps, std::vector<std::string>& replies);

 private:
  struct Impl;
  explicit RelaySession(std::unique_ptr<Impl> impl);
  friend Result<RelaySession, RelayFailure> open_session(RelayProtocol, Deadline, const SessionSettings&);

  std::unique_ptr<Impl> impl_;
};

// Opens a session for the protocol; on failure the socket is already closed.
Result<RelaySession, RelayFailure> open_session(RelayProtocol protocol, Deadline deadline,
                                                const SessionSettings& settings);

}  // namespace vantel::relay
