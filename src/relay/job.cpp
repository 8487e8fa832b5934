// The job runner: reads a job, runs it through one session and writes the
// result. Job texts and replies hold credentials and mail: nothing here logs
// or keeps them beyond the run.
#include "relay/job.h"

#include <openssl/evp.h>
#include <unistd.h>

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

void append_base64(std::string& out, std::string_view bytes) {
  // Whole groups of three, so chunks join without padding in between.
  constexpr std::size_t CHUNK = 3 * 65536;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), CHUNK);
    const std::size_t old = out.size();
    out.resize(old + 4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(n));
    out.resize(old + static_cast<std::size_t>(written));
    bytes.remove_prefix(n);
  }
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

Result<Job, RelayFailure> parse_job(std::string_view text) {
  auto parsed = json::parse(text);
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
  std::string out;
  out.reserve(base64_size(bytes.size()) + 1);
  append_base64(out, bytes);
  return out;
}

std::string write_result(RelayResult&& result) {
  std::string error = "null";
  if (result.error) {
    const std::string_view name = failure_name(*result.error);
    error.assign(1, '"').append(name).push_back('"');
  }
  std::size_t size = std::string_view("{\"error\":,\"replies\":[]}").size() + error.size();
  for (const std::string& reply : result.replies) size += base64_size(reply.size()) + 3;

  std::string out;
  out.reserve(size + 1);
  out += "{\"error\":";
  out += error;
  out += ",\"replies\":[";
  bool first = true;
  for (std::string& reply : result.replies) {
    if (!first) out += ',';
    first = false;
    out += '"';
    append_base64(out, reply);
    out += '"';
    std::string().swap(reply);  // release the raw bytes at once
  }
  out += "]}";
  result.replies.clear();
  return out;
}

std::string run_relay_job(std::string_view job_text, const RelaySettings& settings) {
  RelayResult result;
  Result<Job, RelayFailure> job = parse_job(job_text);
  if (!job) {
    result.error = job.error();
    return write_result(std::move(result));
  }
  if (auto st = check_limits(*job); !st) {
    result.error = st.error();
    return write_result(std::move(result));
  }

  const Deadline deadline = Clock::now() + settings.job_deadline;
  {
    auto session = open_session(job->protocol, deadline, settings.session_for(job->protocol));
    if (!session) {
      result.error = session.error();
      return write_result(std::move(result));
    }
    if (auto st = run_steps(*session, job->steps, result.replies); !st) result.error = st.error();
    // The session closes here, before the answer is written.
  }
  job->steps.clear();
  job->steps.shrink_to_fit();
  return write_result(std::move(result));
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
