// The session: greets the bridge in either TLS mode, sends a job's steps and
// hands the bytes that arrive to the reply reader (reply.cpp), which finds
// where each reply ends.
#include "relay/session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "relay/reply.h"

namespace vantel::relay {

struct RelaySession::Impl {
  RelayProtocol protocol;
  Connection conn;
  ReplyReader reader{conn};

  Impl(RelayProtocol p, int fd, Deadline deadline, std::chrono::milliseconds socket_timeout)
      : protocol(p), conn(fd, deadline, socket_timeout) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Status<RelayFailure> write_line(std::string_view text) { return conn.write_parts({text, "\r\n"}); }

  Status<RelayFailure> expect_smtp(std::string_view command, int wanted, RelayFailure otherwise) {
    if (!command.empty()) TRY(write_line(command));
    std::string reply;
    TRY_ASSIGN(const int code, reader.read_smtp_reply(reply));
    if (code != wanted) return fail(otherwise);
    return {};
  }

  Status<RelayFailure> secure() {
    // Whatever arrived in the clear after the upgrade answer is not trusted.
    reader.discard();
    return conn.start_tls();
  }

  // The bridge's greeting, in the clear or over TLS.
  Status<RelayFailure> greeting() {
    if (protocol == RelayProtocol::Smtp) return expect_smtp({}, 220, RelayFailure::Protocol);
    std::string line;
    return reader.read_line(line);
  }

  // Asks a bridge that greeted in the clear to upgrade the connection.
  Status<RelayFailure> ask_for_tls() {
    if (protocol == RelayProtocol::Smtp) {
      TRY(expect_smtp("EHLO vantel", 250, RelayFailure::Protocol));
      return expect_smtp("STARTTLS", 220, RelayFailure::Tls);
    }
    TRY(write_line("s STARTTLS"));
    for (;;) {
      std::string acc;
      TRY_ASSIGN(const ReplyReader::LineSpan line, reader.read_imap_chunk(acc));
      const TaggedStatus status = tagged_status(std::string_view(acc.data() + line.offset, line.length), "s");
      if (status == TaggedStatus::Ok) return {};
      if (status == TaggedStatus::Refused) return fail(RelayFailure::Tls);
    }
  }

  // Whether what answered our handshake was the clear greeting of a STARTTLS
  // bridge: one that spoke only after the first-byte wait had run out.
  bool answered_with_clear_greeting() const {
    return conn.handshake_head().starts_with(protocol == RelayProtocol::Smtp ? "220" : "* OK");
  }

  // Detect: the bridge's first byte tells the mode. StartTls: the bridge is
  // known to speak first, however late.
  enum class Mode { Detect, StartTls };

  Status<RelayFailure> open(const SessionSettings& settings, Mode mode) {
    // A bridge that speaks first wants STARTTLS; a silent one waits for the
    // TLS handshake, and greets over TLS.
    bool speaks_first = mode == Mode::StartTls;
    if (!speaks_first) {
      TRY_ASSIGN(speaks_first, conn.peer_speaks_first(settings.first_byte_wait));
    }
    if (!speaks_first) TRY(secure());
    TRY(greeting());
    if (!conn.secure()) {
      TRY(ask_for_tls());
      TRY(secure());
    }
    if (protocol == RelayProtocol::Smtp) TRY(expect_smtp("EHLO vantel", 250, RelayFailure::Protocol));
    return {};
  }

  Status<RelayFailure> run_smtp(const std::vector<Step>& steps, std::vector<std::string>& replies) {
    for (const Step& step : steps) {
      if (step.empty()) return fail(RelayFailure::Job);
      TRY(conn.write_joined_line(step));
      std::string reply;
      TRY_ASSIGN(const int code, reader.read_smtp_reply(reply));
      replies.push_back(std::move(reply));
      if (code >= 400) return {};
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
      TRY(write_line(step[next++]));
      std::string acc;
      TaggedStatus status = TaggedStatus::NotTagged;
      for (;;) {
        TRY_ASSIGN(const ReplyReader::LineSpan line, reader.read_imap_chunk(acc));
        const std::string_view first(acc.data() + line.offset, line.length);
        if (next < step.size() && !first.empty() && first.front() == '+') {
          keep(acc);
          TRY(write_line(step[next++]));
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

Status<RelayFailure> RelaySession::run_steps(const std::vector<Step>& steps, std::vector<std::string>& replies) {
  return impl_->protocol == RelayProtocol::Smtp ? impl_->run_smtp(steps, replies) : impl_->run_imap(steps, replies);
}

Result<RelaySession, RelayFailure> open_session(RelayProtocol protocol, Deadline deadline,
                                                const SessionSettings& settings) {
  using Impl = RelaySession::Impl;
  const auto connect = [&]() -> Result<std::unique_ptr<Impl>, RelayFailure> {
    // The connect waits its own time-out, and never past the job's deadline: a job
    // whose deadline has passed does not connect at all.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(RelayFailure::Timeout);
    auto fd = connect_tcp(settings.host, settings.port, std::min(settings.connect_timeout, left));
    if (!fd) return fail(Clock::now() >= deadline ? RelayFailure::Timeout : fd.error());
    return std::make_unique<Impl>(protocol, *fd, deadline, settings.socket_timeout);
  };
  TRY_ASSIGN(std::unique_ptr<Impl> impl, connect());
  // On failure the Impl goes out of scope and closes the socket.
  Status<RelayFailure> opened = impl->open(settings, Impl::Mode::Detect);
  if (!opened && opened.error() == RelayFailure::Tls && impl->answered_with_clear_greeting()) {
    // A loaded machine can delay a STARTTLS bridge's greeting past the first-byte
    // wait; the greeting then answers our handshake. Once, connect again and
    // take the STARTTLS road, within the same deadline.
    impl.reset();
    TRY_ASSIGN(impl, connect());
    opened = impl->open(settings, Impl::Mode::StartTls);
  }
  TRY(opened);
  return RelaySession(std::move(impl));
}

}  // namespace vantel::relay
