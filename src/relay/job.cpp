// The job runner: reads a job, runs it through one session and writes the
// result. Job texts and replies hold credentials and mail: nothing here logs
// or keeps them beyond the run.
#include "relay/job.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "relay/relay.h"
#include "relay/session.h"

namespace vantel::relay {

namespace {

using nlohmann::json;

std::optional<RelayProtocol> protocol_named(std::string_view name) {
  if (name == "imap") return RelayProtocol::Imap;
  if (name == "smtp") return RelayProtocol::Smtp;
  return std::nullopt;
}

// The protocol as a string, or as an object whose only key is the name with
// the value null.
std::optional<RelayProtocol> read_protocol(const json& value) {
  if (value.is_string()) return protocol_named(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    const auto it = value.begin();
    if (it.value().is_null()) return protocol_named(it.key());
  }
  return std::nullopt;
}

// Steps are arrays of strings; the strings are moved out of the document.
std::optional<std::vector<Step>> read_steps(json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Step> steps;
  steps.reserve(value.size());
  for (json& step : value) {
    if (!step.is_array()) return std::nullopt;
    Step pieces;
    pieces.reserve(step.size());
    for (json& piece : step) {
      if (!piece.is_string()) return std::nullopt;
      pieces.push_back(std::move(piece.get_ref<std::string&>()));
    }
    steps.push_back(std::move(pieces));
  }
  return steps;
}

// Parses JSON text, rejecting any object (at any depth) that names a key twice.
std::optional<json> parse_strict(std::string_view text) {
  std::vector<std::unordered_set<std::string>> open_objects;
  bool duplicate = false;
  const json::parser_callback_t watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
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
  // A byte-order mark is not whitespace; the JSON library would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(RelayFailure::Job);
  try {
    std::optional<json> doc = parse_strict(text);
    if (!doc) return fail(RelayFailure::Job);

    json* protocol = nullptr;
    json* steps = nullptr;
    if (doc->is_object()) {
      const auto p = doc->find("protocol");
      const auto s = doc->find("steps");
      if (p == doc->end() || s == doc->end()) return fail(RelayFailure::Job);
      protocol = &*p;
      steps = &*s;
    } else if (doc->is_array() && doc->size() == 2) {
      protocol = &(*doc)[0];
      steps = &(*doc)[1];
    } else {
      return fail(RelayFailure::Job);
    }

    const std::optional<RelayProtocol> which = read_protocol(*protocol);
    if (!which) return fail(RelayFailure::Job);
    std::optional<std::vector<Step>> read = read_steps(*steps);
    if (!read) return fail(RelayFailure::Job);
    return Job{*which, std::move(*read)};
  } catch (const std::exception&) {
    return fail(RelayFailure::Job);
  }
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
  const std::string error =
      result.error ? "\"" + std::string(failure_name(*result.error)) + "\"" : std::string("null");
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
