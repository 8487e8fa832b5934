// The job runner: reads a job, runs it through one session and writes the
// result. Job texts and replies hold credentials and mail: nothing here logs
// or keeps them beyond the run.
#include "relay/job.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "common/json_tree.h"
#include "relay/relay.h"
#include "relay/session.h"

namespace vantel::relay {

namespace {

using json::Value;

// A job text from this size on is big enough that the memory its reading freed is
// worth giving back to the system at once.
constexpr std::size_t TRIM_AFTER = 1 << 20;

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

// Steps are arrays of strings; the strings are moved out of the document. Past the
// step or piece limit it is no job, as for the direct reader.
std::optional<std::vector<Step>> read_steps(Value& value) {
  if (!value.is_array() || value.items.size() > MAX_STEPS) return std::nullopt;
  std::vector<Step> steps;
  steps.reserve(value.items.size());
  for (Value& step : value.items) {
    if (!step.is_array() || step.items.size() > MAX_PIECES) return std::nullopt;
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

namespace {

namespace od = simdjson::ondemand;

// The protocol as it is read straight from the text: a name, or an object whose only
// member is the name with null.
std::optional<RelayProtocol> read_protocol_directly(od::value value) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  if (type == od::json_type::string) {
    std::string_view name;
    if (value.get_string().get(name) != simdjson::SUCCESS) return std::nullopt;
    return protocol_named(name);
  }
  od::object object;
  if (type != od::json_type::object || value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<RelayProtocol> named;
  bool first = true;
  for (auto field : object) {
    std::string_view name;
    bool null = false;
    if (!first || field.unescaped_key().get(name) != simdjson::SUCCESS ||
        field.value().is_null().get(null) != simdjson::SUCCESS || !null)
      return std::nullopt;
    named = protocol_named(name);
    first = false;
  }
  return named;
}

// A piece's text as it stands: from its opening quote's next byte to the next token (the
// comma or bracket after it).
bool piece_text(od::document& doc, od::value value, od::raw_json_string& raw, const char*& next) {
  if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) return false;
  return doc.current_location().get(next) == simdjson::SUCCESS && next >= raw.raw();
}

// A piece is decoded straight into its own string rather than through the parser's
// string buffer, so a piece of many MiB is written to fresh memory once, not twice.
// Decoding never lengthens a JSON string, so the distance to the next token is room enough.
std::optional<std::string> decode_piece(od::parser& parser, od::raw_json_string raw, const char* next) {
  std::string piece(static_cast<std::size_t>(next - raw.raw()) + simdjson::SIMDJSON_PADDING, '\0');
  auto* to = reinterpret_cast<std::uint8_t*>(piece.data());
  std::string_view decoded;
  if (parser.unescape(raw, to).get(decoded) != simdjson::SUCCESS) return std::nullopt;
  piece.resize(decoded.size());
  return piece;
}

// Reading a JobBuffer: the longest piece seen so far is left undecoded (its place in the
// steps empty) until the whole job has been read; then it is decoded into the buffer's
// front, and the buffer becomes that piece. A piece that stops being the longest is
// decoded into a string of its own then, while the text is still whole.
struct Taking {
  struct Longest {
    od::raw_json_string raw;
    const char* next = nullptr;
    std::size_t step = 0;
    std::size_t piece = 0;
    std::size_t length() const { return static_cast<std::size_t>(next - raw.raw()); }
  };
  std::string* bytes = nullptr;
  std::optional<Longest> longest;
};

// How reading the steps straight from the text came out: read; not in a shape this
// reader takes (the general reader decides); or over a limit, which no reader would pass.
enum class StepsRead { Read, GiveUp, OverLimit };

StepsRead read_steps_directly(od::parser& parser, od::document& doc, od::value value, Taking* taking,
                              std::vector<Step>& steps) {
  od::array list;
  if (value.get_array().get(list) != simdjson::SUCCESS) return StepsRead::GiveUp;
  for (auto step_value : list) {
    // Counted as they come: a job of millions of steps or pieces is refused at the
    // first one past its limit, before it has cost more than that.
    if (steps.size() == MAX_STEPS) return StepsRead::OverLimit;
    od::array step;
    if (step_value.get_array().get(step) != simdjson::SUCCESS) return StepsRead::GiveUp;
    Step pieces;
    for (auto piece_value : step) {
      if (pieces.size() == MAX_PIECES) return StepsRead::OverLimit;
      od::value item;
      od::raw_json_string raw;
      const char* next = nullptr;
      if (piece_value.get(item) != simdjson::SUCCESS || !piece_text(doc, item, raw, next)) return StepsRead::GiveUp;
      const Taking::Longest here{raw, next, steps.size(), pieces.size()};
      if (taking != nullptr && (!taking->longest || here.length() > taking->longest->length())) {
        if (const auto& before = taking->longest) {
          std::optional<std::string> piece = decode_piece(parser, before->raw, before->next);
          if (!piece) return StepsRead::GiveUp;
          (before->step < steps.size() ? steps[before->step][before->piece] : pieces[before->piece]) =
              std::move(*piece);
        }
        taking->longest = here;
        pieces.emplace_back();
        continue;
      }
      std::optional<std::string> piece = decode_piece(parser, raw, next);
      if (!piece) return StepsRead::GiveUp;
      pieces.push_back(std::move(*piece));
    }
    steps.push_back(std::move(pieces));
  }
  return StepsRead::Read;
}

// The usual job read straight from its text, with no document tree in between: for a
// job of many MiB (a message to send) the tree's copies and their first-touched memory
// cost several times the reading itself. It takes only the two usual shapes with no
// other members and gives up (nothing) on anything else, valid or not; the general
// reader then has the last word, so a job reads, or is refused, the same either way.
// What it does take is valid JSON throughout: the whole text has been through
// simdjson's structural and UTF-8 pass, every value is read, and nothing may follow.
// With `taking` it may also end in a refusal of its own, once the text is no longer whole.
static_assert(json::TEXT_PADDING >= simdjson::SIMDJSON_PADDING, "a padded job text has the padding simdjson reads");
// simdjson decodes a string front to back in blocks of at most 64 bytes, each read before
// it is written, and the decoded text never runs ahead of the text it comes from. Written
// at least JOB_HEADROOM bytes behind where it is read, no byte is overwritten unread.
static_assert(JOB_HEADROOM >= 4 * 64, "room for decoding the longest piece inside its own text");

std::optional<Result<Job, RelayFailure>> read_job_directly(std::string_view text, JobPadding padding,
                                                           Taking* taking = nullptr) {
  if (!json::check_raw_text(text)) return std::nullopt;
  std::optional<simdjson::padded_string> copy;
  simdjson::padded_string_view view;
  if (padding == JobPadding::Present) {
    view = simdjson::padded_string_view(text.data(), text.size(), text.size() + json::TEXT_PADDING);
  } else {
    copy.emplace(text.data(), text.size());
    view = *copy;
  }
  od::parser parser;
  od::document doc;
  if (parser.iterate(view).get(doc) != simdjson::SUCCESS) return std::nullopt;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return std::nullopt;

  std::optional<RelayProtocol> protocol;
  std::optional<std::vector<Step>> steps;
  if (type == od::json_type::object) {
    od::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    for (auto field : object) {
      std::string_view key;
      od::value value;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS || field.value().get(value) != simdjson::SUCCESS)
        return std::nullopt;
      if (key == "protocol" && !protocol) {
        if (!(protocol = read_protocol_directly(value))) return std::nullopt;
      } else if (key == "steps" && !steps) {
        const StepsRead read = read_steps_directly(parser, doc, value, taking, steps.emplace());
        if (read == StepsRead::OverLimit) return fail(RelayFailure::Job);
        if (read == StepsRead::GiveUp) return std::nullopt;
      } else {
        return std::nullopt;  // another member, or one given twice
      }
    }
  } else if (type == od::json_type::array) {
    od::array items;
    if (doc.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
    std::size_t at = 0;
    for (auto item : items) {
      od::value value;
      if (item.get(value) != simdjson::SUCCESS) return std::nullopt;
      if (at == 0) {
        if (!(protocol = read_protocol_directly(value))) return std::nullopt;
      } else if (at == 1) {
        const StepsRead read = read_steps_directly(parser, doc, value, taking, steps.emplace());
        if (read == StepsRead::OverLimit) return fail(RelayFailure::Job);
        if (read == StepsRead::GiveUp) return std::nullopt;
      } else {
        return std::nullopt;
      }
      ++at;
    }
  } else {
    return std::nullopt;
  }
  if (!protocol || !steps) return std::nullopt;
  // Nothing may follow the value.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  if (taking != nullptr && taking->longest) {
    // Everything else is read; the text is needed no more. A piece that does not decode
    // (a bad escape) makes the text no job for any reader.
    auto* to = reinterpret_cast<std::uint8_t*>(taking->bytes->data());
    std::string_view decoded;
    if (parser.unescape(taking->longest->raw, to).get(decoded) != simdjson::SUCCESS) return fail(RelayFailure::Job);
    taking->bytes->resize(decoded.size());
    (*steps)[taking->longest->step][taking->longest->piece] = std::move(*taking->bytes);
  }
  return Job{*protocol, std::move(*steps)};
}

}  // namespace

Result<Job, RelayFailure> parse_job(std::string_view text, JobPadding padding) {
  if (text.size() > MAX_JOB_TEXT) return fail(RelayFailure::Job);
  if (auto job = read_job_directly(text, padding)) return std::move(*job);
  return parse_job_by_tree(text, padding);
}

JobBuffer job_buffer(std::string_view text) {
  JobBuffer buffer;
  buffer.bytes.assign(JOB_HEADROOM + text.size() + json::TEXT_PADDING, ' ');
  buffer.bytes.replace(JOB_HEADROOM, text.size(), text);
  buffer.size = text.size();
  return buffer;
}

Result<Job, RelayFailure> parse_job(JobBuffer&& buffer) {
  JobBuffer owned = std::move(buffer);
  if (owned.bytes.size() < JOB_HEADROOM + owned.size) return fail(RelayFailure::Job);  // no such text
  if (owned.bytes.size() < JOB_HEADROOM + owned.size + json::TEXT_PADDING) return parse_job(owned.text());
  const std::string_view text = owned.text();
  if (text.size() > MAX_JOB_TEXT) return fail(RelayFailure::Job);
  Taking taking;
  taking.bytes = &owned.bytes;
  if (auto job = read_job_directly(text, JobPadding::Present, &taking)) return std::move(*job);
  return parse_job_by_tree(text, JobPadding::Present);
}

Result<Job, RelayFailure> parse_job_by_tree(std::string_view text, JobPadding padding) {
  // A tree costs a hundred bytes and more a value: the values are counted before one is
  // built.
  if (text.size() > MAX_JOB_TEXT || json::more_values_than(text, MAX_JOB_VALUES)) return fail(RelayFailure::Job);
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
    if (step.empty() || step.size() > MAX_PIECES) return fail(RelayFailure::Job);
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

RelayResult run_job(JobBuffer&& text, const RelaySettings& settings, Deadline asked) {
  RelayResult result;
  Result<Job, RelayFailure> job = parse_job(std::move(text));
  if (!job) {
    result.error = job.error();
    return result;
  }
  if (auto st = check_limits(*job); !st) {
    result.error = st.error();
    return result;
  }

  // From when the job was asked for: time spent waiting for a worker counts.
  const Deadline deadline = asked + settings.job_deadline;
  if (Clock::now() >= deadline) {
    result.error = RelayFailure::Timeout;
    return result;
  }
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

std::string run_relay_job(std::string_view job_text, const RelaySettings& settings, Deadline asked) {
  return write_result(run_job(job_buffer(job_text), settings, asked));
}

std::string probe_bridge(const ProbeSettings& settings) {
  auto fd = connect_tcp(settings.host, settings.port, settings.timeout);
  if (!fd) return "false";
  ::close(*fd);
  return "true";
}

std::string run_relay_job(std::string job_text, Deadline asked) {
  const bool big = job_text.size() >= TRIM_AFTER;
  JobBuffer buffer = job_buffer(job_text);
  std::string().swap(job_text);  // the message is held once from here on
  std::string result = write_result(run_job(std::move(buffer), RelaySettings{}, asked));
  // The allocator keeps what a big job freed for the thread's next use, which for a worker
  // of the shell may never come: hand it back now.
  if (big) ::malloc_trim(0);
  return result;
}

std::string probe_bridge() { return probe_bridge(ProbeSettings{}); }

}  // namespace vantel::relay
