// The job runner: reads a job, runs it through one session and writes the
// result. Job texts and replies hold credentials and mail: nothing here logs
// or keeps them beyond the run.
#include "relay/job.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json_tree.h"
#include "relay/relay.h"
#include "relay/session.h"

namespace vantel::relay {

namespace {

using json::Value;

std::optional<RelayProtocol> protocol_named(std::string_view name) {
  if (name == "imap") return RelayProtocol::Imap;
  if (name == "smtp") return RelayProtocol::Smtp;
  return std::nullopt;
}

// The protocol as a string, or as an object whose only key is the name with
// the value null.
std::optional<RelayProtocol> read_protocol(const Value& value) {
  if (value.is_string()) return protocol_named(value.s);
  if (value.is_object() && value.members.size() == 1 && value.members.front().second.kind == Value::Kind::Null)
    return protocol_named(value.members.front().first);
  return std::nullopt;
}

// Steps are arrays of strings; the strings are moved out of the document.
std::optional<std::vector<Step>> read_steps(Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Step> steps;
  steps.reserve(value.items.size());
  for (Value& step : value.items) {
    if (!step.is_array()) return std::nullopt;
    Step pieces;
    pieces.reserve(step.items.size());
    for (Value& piece : step.items) {
      if (!piece.is_string()) return std::nullopt;
      pieces.push_back(std::move(piece.s));
    }
    steps.push_back(std::move(pieces));
  }
  return steps;
}

// Whether any object in the document, at any depth, names a key twice.
bool has_duplicate_keys(const Value& value) {
  if (value.is_object()) {
    std::unordered_set<std::string_view> names;
    for (const auto& [name, member] : value.members)
      if (!names.insert(name).second || has_duplicate_keys(member)) return true;
  }
  for (const Value& item : value.items)
    if (has_duplicate_keys(item)) return true;
  return false;
}

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes `bytes` at `to`, which has room for base64_size(bytes.size()) characters;
// returns the end of what was written.
char* encode_base64(std::string_view bytes, char* to) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, in += 3) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    to[0] = BASE64_ALPHABET[v >> 18];
    to[1] = BASE64_ALPHABET[(v >> 12) & 63];
    to[2] = BASE64_ALPHABET[(v >> 6) & 63];
    to[3] = BASE64_ALPHABET[v & 63];
    to += 4;
  }
  if (n > 0) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
    to[0] = BASE64_ALPHABET[v >> 18];
    to[1] = BASE64_ALPHABET[(v >> 12) & 63];
    to[2] = n == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
    to[3] = '=';
    to += 4;
  }
  return to;
}

std::size_t base64_size(std::size_t n) { return 4 * ((n + 2) / 3); }

}  // namespace

std::string_view failure_name(RelayFailure failure) {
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
  }
  return "protocol";
}

Result<Job, RelayFailure> parse_job(std::string_view text, JobPadding padding) {
  auto parsed = padding == JobPadding::Present ? json::parse_padded(text) : json::parse(text);
  if (!parsed) return fail(RelayFailure::Job);
  Value doc = std::move(parsed).value();
  if (has_duplicate_keys(doc)) return fail(RelayFailure::Job);

  Value* protocol = nullptr;
  Value* steps = nullptr;
  if (doc.is_object()) {
    for (auto& [name, member] : doc.members) {
      if (name == "protocol") protocol = &member;
      if (name == "steps") steps = &member;
    }
    if (protocol == nullptr || steps == nullptr) return fail(RelayFailure::Job);
  } else if (doc.is_array() && doc.items.size() == 2) {
    protocol = &doc.items[0];
    steps = &doc.items[1];
  } else {
    return fail(RelayFailure::Job);
  }

  const std::optional<RelayProtocol> which = read_protocol(*protocol);
  if (!which) return fail(RelayFailure::Job);
  std::optional<std::vector<Step>> read = read_steps(*steps);
  if (!read) return fail(RelayFailure::Job);
  return Job{*which, std::move(*read)};
}

Status<RelayFailure> check_limits(const Job& job) {
  if (job.steps.size() > MAX_STEPS) return fail(RelayFailure::Job);
  for (const Step& step : job.steps) {
    if (step.empty()) return fail(RelayFailure::Job);
  }
  return {};
}

std::string base64_encode(std::string_view bytes) {
  std::string out(base64_size(bytes.size()), '\0');
  encode_base64(bytes, out.data());
  return out;
}

namespace {

std::string result_head(const RelayResult& result) {
  std::string head = "{\"error\":";
  if (result.error) {
    head.append(1, '"').append(failure_name(*result.error)).push_back('"');
  } else {
    head += "null";
  }
  head += ",\"replies\":[";
  return head;
}

constexpr std::string_view RESULT_TAIL = "]}";

}  // namespace

std::string write_result(RelayResult&& result) {
  std::size_t size = result_head(result).size() + RESULT_TAIL.size();
  for (const std::string& reply : result.replies) size += base64_size(reply.size()) + 3;
  std::string out;
  out.reserve(size);  // sized once: the pieces only append
  // A sink that takes every piece never stops the writer.
  write_result_pieces(std::move(result), [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

bool write_result_pieces(RelayResult&& result, const std::function<bool(std::string_view)>& out) {
  // Whole groups of three bytes per piece, so pieces join without padding in between.
  constexpr std::size_t GROUPS = 65536;
  std::string piece(4 * GROUPS, '\0');
  const std::string head = result_head(result);
  if (!out(head)) return false;
  bool first = true;
  for (std::string& reply : result.replies) {
    if (!out(first ? std::string_view("\"") : std::string_view(",\""))) return false;
    first = false;
    for (std::string_view bytes = reply; !bytes.empty();) {
      const std::size_t n = std::min(bytes.size(), 3 * GROUPS);
      const char* end = encode_base64(bytes.substr(0, n), piece.data());
      if (!out(std::string_view(piece.data(), static_cast<std::size_t>(end - piece.data())))) return false;
      bytes.remove_prefix(n);
    }
    if (!out("\"")) return false;
    std::string().swap(reply);  // release the raw bytes at once
  }
  result.replies.clear();
  return out(RESULT_TAIL);
}

RelayResult run_job(std::string_view job_text, const RelaySettings& settings, JobPadding padding) {
  RelayResult result;
  Result<Job, RelayFailure> job = parse_job(job_text, padding);
  if (!job) {
    result.error = job.error();
    return result;
  }
  if (auto st = check_limits(*job); !st) {
    result.error = st.error();
    return result;
  }

  const Deadline deadline = Clock::now() + settings.job_deadline;
  {
    auto session = open_session(job->protocol, deadline, settings.session_for(job->protocol));
    if (!session) {
      result.error = session.error();
      return result;
    }
    if (auto st = session->run_steps(job->steps, result.replies); !st) result.error = st.error();
    // The session closes here, before the answer is written.
  }
  return result;
}

std::string run_relay_job(std::string_view job_text, const RelaySettings& settings) {
  return write_result(run_job(job_text, settings));
}

std::string probe_bridge(const ProbeSettings& settings) {
  auto fd = connect_tcp(settings.host, settings.port, settings.timeout);
  if (!fd) return "false";
  ::close(*fd);
  return "true";
}

std::string run_relay_job(std::string_view job_text) { return run_relay_job(job_text, RelaySettings{}); }

std::string probe_bridge() { return probe_bridge(ProbeSettings{}); }

}  // namespace vantel::relay
