#pragma once
// The relay's own types and settings: jobs, results, failure kinds and the
// knobs of a session (address, ports, time-outs). The event loop only needs
// job.h; tests and the command-line tool use this header to point the relay
// at other ports or shorten its time-outs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantel::relay {

enum class RelayProtocol { Imap, Smtp };

// Failure kinds; their names are the values of a result's "error". A job never ends with
// Busy or Unavailable: they are the shell's answers to a job it does not run. Busy: the
// shell's relay already holds as many jobs, or as many bytes of jobs, as it takes (another
// may be tried once earlier ones have answered). Unavailable: the relay's own library
// cannot be loaded (UNAVAILABLE_RESULT).
enum class RelayFailure { Job, Unreachable, Tls, Timeout, Protocol, TooLarge, Busy, Unavailable };

constexpr std::string_view failure_name(RelayFailure failure) {
  switch (failure) {
    case RelayFailure::Job:
      return "job";
    case RelayFailure::Unreachable:
      return "unreachable";
    case RelayFailure::Tls:
      return "tls";
    case RelayFailure::Timeout:
      return "timeout";
    case RelayFailure::Protocol:
      return "protocol";
    case RelayFailure::TooLarge:
      return "too_large";
    case RelayFailure::Busy:
      return "busy";
    case RelayFailure::Unavailable:
      return "unavailable";
  }
  return "protocol";
}

// write_result of Unavailable with no replies, for the shell, which answers it without the
// relay's code.
inline constexpr std::string_view UNAVAILABLE_RESULT = R"({"error":"unavailable","replies":[]})";

// Bound on a reply, a line, or what arrives between two IMAP pieces: replies are held
// whole until the job ends, so what one costs stays bounded whatever the bridge sends;
// a big message is fetched in parts.
inline constexpr std::size_t REPLY_LIMIT = 3 * 1024 * 1024;
// Steps of one job: a login, a mailbox, a message fetched in parts or sent, a goodbye,
// with room to spare; the server splits more work over several jobs.
inline constexpr std::size_t MAX_STEPS = 40;
// Pieces of one step. An IMAP step sends a piece for each continuation the bridge asks
// for (a command, then the literals it announces), an SMTP step joins its pieces into one
// line; a thousand is far beyond either. With the step limit it bounds a job's pieces, so
// a job of many short pieces cannot cost memory many times its text.
inline constexpr std::size_t MAX_PIECES = 1024;
// The longest job text taken: a mail near the bridge's own 25 MB limit, base64 in the job
// and escaped in JSON, fits with room to spare. A longer text is no job.
inline constexpr std::size_t MAX_JOB_TEXT = 64 * 1024 * 1024;
// JSON values in a whole job (steps, pieces, and whatever the keys it skips hold). A job
// within the step and piece limits has at most 3 + MAX_STEPS * (1 + MAX_PIECES) of its
// own; the rest is room for skipped keys. Bounds what a job in an unusual shape costs
// when it is read through a document tree.
inline constexpr std::size_t MAX_JOB_VALUES = 65536;
static_assert(MAX_JOB_VALUES >= 3 + MAX_STEPS * (1 + MAX_PIECES));
// One socket read takes at most this many bytes.
inline constexpr std::size_t READ_CHUNK = 16384;

inline constexpr const char* BRIDGE_HOST = "127.0.0.1";
inline constexpr std::uint16_t IMAP_PORT = 1143;
inline constexpr std::uint16_t SMTP_PORT = 1025;

// A connect on loopback is answered at once; 2 s is only for a loaded machine.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// A STARTTLS bridge greets within milliseconds; one silent this long waits for TLS.
inline constexpr std::chrono::milliseconds FIRST_BYTE_WAIT{1500};
// How long a read, a write or the handshake may go without a byte moving: a bridge that
// is slow but moving is waited for, within the job's deadline.
inline constexpr std::chrono::milliseconds SOCKET_TIMEOUT{20000};
// A whole job, from when it was asked for: the page's request gets its answer by then.
inline constexpr std::chrono::milliseconds JOB_DEADLINE{40000};
// The probe's one connection attempt: short enough for the page to ask at any time.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{300};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Where one session connects and how long it waits.
struct SessionSettings {
  std::string host = BRIDGE_HOST;  // an IPv4 address
  std::uint16_t port = IMAP_PORT;
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds first_byte_wait = FIRST_BYTE_WAIT;
  std::chrono::milliseconds socket_timeout = SOCKET_TIMEOUT;
};

// The settings of a whole job: one session per protocol, and the job deadline.
struct RelaySettings {
  SessionSettings imap{.port = IMAP_PORT};
  SessionSettings smtp{.port = SMTP_PORT};
  std::chrono::milliseconds job_deadline = JOB_DEADLINE;

  const SessionSettings& session_for(RelayProtocol protocol) const {
    return protocol == RelayProtocol::Imap ? imap : smtp;
  }
};

struct ProbeSettings {
  std::string host = BRIDGE_HOST;
  std::uint16_t port = IMAP_PORT;
  std::chrono::milliseconds timeout = PROBE_TIMEOUT;
};

// One step: its pieces, sent as they are (each followed by CR LF for IMAP,
// joined into one line for SMTP).
using Step = std::vector<std::string>;

struct Job {
  RelayProtocol protocol = RelayProtocol::Imap;
  std::vector<Step> steps;
};

// Reads a job text. Fails with RelayFailure::Job for anything that is not a
// job: bad JSON, a key given twice, a wrong protocol name, a piece that is not
// a string. The limits that bound its memory are checked as it is read: more than
// MAX_STEPS steps, more than MAX_PIECES pieces in a step, a text longer than
// MAX_JOB_TEXT, more than MAX_JOB_VALUES values. An empty step is left to check_limits.
//
// Present: json::TEXT_PADDING readable bytes (common/json_tree.h) follow the
// text in memory, so that it is read where it lies rather than copied first.
enum class JobPadding { None, Present };
Result<Job, RelayFailure> parse_job(std::string_view text, JobPadding padding = JobPadding::None);
// The general reader that parse_job leaves a text to when it is not in a usual job's
// shape (through a document tree); the same verdict and job. For comparisons in tests.
Result<Job, RelayFailure> parse_job_by_tree(std::string_view text, JobPadding padding = JobPadding::None);

// A job text that its reader may take apart, as the tool and the shell's relay hold it:
// its longest piece (the message of a mail being sent) is decoded inside the text's own
// memory and becomes that memory, so the message is never written to fresh pages a second
// time. `bytes` holds JOB_HEADROOM unused bytes, the text, then json::TEXT_PADDING bytes.
inline constexpr std::size_t JOB_HEADROOM = 256;
struct JobBuffer {
  std::string bytes;
  std::size_t size = 0;  // of the text
  std::string_view text() const {
    return bytes.size() < JOB_HEADROOM ? std::string_view() : std::string_view(bytes).substr(JOB_HEADROOM, size);
  }
};
// A copy of `text` laid out as above.
JobBuffer job_buffer(std::string_view text);
// The same verdict and job as parse_job(buffer.text()); the buffer is used up either way.
// Without its padding the text is read as any other; bytes too short to hold the text
// are no job.
Result<Job, RelayFailure> parse_job(JobBuffer&& buffer);

// More than MAX_STEPS steps, more than MAX_PIECES pieces in a step, or a step without
// pieces: RelayFailure::Job.
Status<RelayFailure> check_limits(const Job& job);

struct RelayResult {
  std::optional<RelayFailure> error;
  std::vector<std::string> replies;  // raw bytes, one per finished step
};

// The compact result JSON. Consumes the replies: each is released as soon as
// it has been encoded, so the bytes are not held twice over.
std::string write_result(RelayResult&& result);

// The same text handed to `out` in pieces (at most 256 KiB each), so that a
// caller that writes it to a file never holds the whole text. Each reply is
// released once it has been encoded. Stops at once and returns false when
// `out` returns false.
bool write_result_pieces(RelayResult&& result, const std::function<bool(std::string_view)>& out);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// Runs one job; its result still to be written (write_result, write_result_pieces).
// `asked`: when the job was asked for; its deadline (settings.job_deadline) runs from
// then, so a job that waited in a queue past it answers "timeout" without connecting.
RelayResult run_job(JobBuffer&& job, const RelaySettings& settings, Deadline asked = Clock::now());
// The same for a text it copies into a JobBuffer first, with the result written.
std::string run_relay_job(std::string_view job_text, const RelaySettings& settings, Deadline asked = Clock::now());

// The result text of a job that ended with `failure` before any step: what the shell
// answers for a job it does not run (RelayFailure::Busy).
inline std::string failure_result(RelayFailure failure) {
  return std::string("{\"error\":\"").append(failure_name(failure)).append("\",\"replies\":[]}");
}
std::string probe_bridge(const ProbeSettings& settings);

}  // namespace vantel::relay
