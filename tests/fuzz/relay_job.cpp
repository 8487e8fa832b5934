// Relay jobs: the job text the page sends goes through parse_job. What it
// refuses, it refuses as a bad job, and it reads a text the same where it
// lies, followed by the JSON reader's padding, and the same as the general
// reader through a tree (parse_job_by_tree), and the same from a buffer it may
// take apart. A job it reads
// - is what nlohmann's own reading of the text holds (protocol and steps),
// - reads the same when written back in each of its forms (object or array,
//   the protocol as a name or as an object naming it),
// and the result written with its pieces (and the whole input) as replies
// gives those bytes back through base64.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/json_tree.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "relay/relay.h"

using namespace vantel::relay;
using nlohmann::json;
using vantel::json_string;

namespace {

std::string_view protocol_name(RelayProtocol p) { return p == RelayProtocol::Imap ? "imap" : "smtp"; }

std::optional<RelayProtocol> protocol_in(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  if (name == "imap") return RelayProtocol::Imap;
  if (name == "smtp") return RelayProtocol::Smtp;
  return std::nullopt;
}

std::optional<std::vector<Step>> steps_in(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Step> steps;
  for (const json& step : v) {
    if (!step.is_array()) return std::nullopt;
    Step pieces;
    for (const json& piece : step) {
      if (!piece.is_string()) return std::nullopt;
      pieces.push_back(piece.get<std::string>());
    }
    steps.push_back(std::move(pieces));
  }
  return steps;
}

std::string steps_json(const std::vector<Step>& steps) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out += i ? ",[" : "[";
    for (std::size_t k = 0; k < steps[i].size(); ++k) out += (k ? "," : "") + json_string(steps[i][k]);
    out += "]";
  }
  return out + "]";
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding, nothing else allowed.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
    out.append(bytes, 3 - pad);
  }
  return out;
}

void check_result(std::optional<RelayFailure> error, std::vector<std::string> replies) {
  const std::vector<std::string> sent = replies;
  const std::string text = write_result(RelayResult{error, std::move(replies)});
  const json doc = json::parse(text, nullptr, false);
  FUZZ_CHECK(doc.is_object() && doc.size() == 2 && doc.contains("error") && doc.contains("replies"));
  if (error) {
    FUZZ_CHECK(doc["error"] == std::string(failure_name(*error)));
  } else {
    FUZZ_CHECK(doc["error"].is_null());
  }
  const json& got = doc["replies"];
  FUZZ_CHECK(got.is_array() && got.size() == sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    FUZZ_CHECK(got[i].is_string());
    FUZZ_CHECK(base64_decode(got[i].get<std::string>()) == sent[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  // Which failure, if any, the result below carries.
  constexpr RelayFailure KINDS[] = {RelayFailure::Job,      RelayFailure::Unreachable, RelayFailure::Tls,
                                    RelayFailure::Timeout,  RelayFailure::Protocol,    RelayFailure::TooLarge,
                                    RelayFailure::Busy, RelayFailure::Unavailable};
  const std::size_t pick = size % (std::size(KINDS) + 1);
  const std::optional<RelayFailure> error =
      pick < std::size(KINDS) ? std::optional<RelayFailure>(KINDS[pick]) : std::nullopt;

  const auto job = parse_job(text);
  // Read where it lies, with padding after it that would finish a text cut
  // short, the job reads the same.
  std::string lying(text);
  lying += "\"]]}";
  lying.resize(text.size() + vantel::json::TEXT_PADDING, ' ');
  const auto in_place = parse_job(std::string_view(lying.data(), text.size()), JobPadding::Present);
  FUZZ_CHECK(in_place.ok() == job.ok());
  if (job) FUZZ_CHECK(in_place->protocol == job->protocol && in_place->steps == job->steps);
  // Read from a buffer it may take apart (its longest piece decoded inside the buffer),
  // the job reads the same too.
  vantel::relay::JobBuffer buffer = vantel::relay::job_buffer(text);
  buffer.bytes.replace(vantel::relay::JOB_HEADROOM + text.size(), 4, "\"]]}");
  const auto taken = parse_job(std::move(buffer));
  FUZZ_CHECK(taken.ok() == job.ok());
  if (job) FUZZ_CHECK(taken->protocol == job->protocol && taken->steps == job->steps);
  // The usual shapes are read straight from the text; the general reader through a
  // tree must find the same job, or refuse the same text.
  const auto by_tree = parse_job_by_tree(text);
  FUZZ_CHECK(by_tree.ok() == job.ok());
  if (job) FUZZ_CHECK(by_tree->protocol == job->protocol && by_tree->steps == job->steps);
  if (!job) {
    FUZZ_CHECK(job.error() == RelayFailure::Job);
    check_result(error, {std::string(text)});
    return 0;
  }

  // nlohmann reads the same job out of the text.
  const json doc = json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());
  const bool as_object = doc.is_object();
  FUZZ_CHECK(as_object || (doc.is_array() && doc.size() == 2));
  const json& protocol = as_object ? doc.at("protocol") : doc[0];
  const json& steps = as_object ? doc.at("steps") : doc[1];
  FUZZ_CHECK(protocol_in(protocol) == job->protocol);
  FUZZ_CHECK(steps_in(steps) == job->steps);

  for (const Step& step : job->steps)
    for (const std::string& piece : step) FUZZ_CHECK(vantel::is_valid_utf8(piece));

  const std::string name = json_string(protocol_name(job->protocol));
  const std::string list = steps_json(job->steps);
  for (const std::string& p : {name, "{" + name + ":null}"}) {
    for (const std::string& written : {"{\"steps\":" + list + ",\"protocol\":" + p + "}", "[" + p + "," + list + "]"}) {
      const auto again = parse_job(written);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(again->protocol == job->protocol && again->steps == job->steps);
    }
  }

  std::vector<std::string> replies{std::string(text)};
  for (const Step& step : job->steps) replies.insert(replies.end(), step.begin(), step.end());
  check_result(error, std::move(replies));
  return 0;
}
