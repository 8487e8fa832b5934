// One relay job for the bench: reads the job text on stdin, runs it against
// the IMAP/SMTP ports given on the command line, and prints one JSON line
// with the wall time, the result size, the bytes of the literals in the
// replies (to check the fetch was whole), and the process's memory.
//
//   relay_bench --imap-port N [--smtp-port N] < job.json
//
// With --parse N it only reads the job text N times with parse_job and prints
// the median, the fastest and the first time in milliseconds. With
// --parse-in-place it reads it once where it lies, followed by the reader's
// padding, its pieces decoded into memory of their own, and prints that time: a
// process's first reading, its memory all fresh. With --parse-taking it reads it
// once from a buffer the reader may take apart, as vantel-relay reads its job.
//
//   relay_bench --parse N < job.json
//   relay_bench --parse-in-place < job.json
//   relay_bench --parse-taking < job.json
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/json_tree.h"
#include "relay/relay.h"

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string decode(const std::string& b64) {
  std::string out(b64.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  std::size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// Sum of the literal lengths announced and delivered in an IMAP reply.
std::size_t literal_bytes(const std::string& reply) {
  std::size_t total = 0, pos = 0;
  while (pos < reply.size()) {
    const std::size_t eol = reply.find('\n', pos);
    if (eol == std::string::npos) break;
    const std::string line = reply.substr(pos, eol - pos);
    pos = eol + 1;
    const std::size_t close = line.rfind('}');
    const std::size_t open = line.rfind('{');
    if (close == std::string::npos || open == std::string::npos || close < open || close + 2 < line.size()) continue;
    const std::size_t n = std::strtoull(line.c_str() + open + 1, nullptr, 10);
    total += n;
    pos += n;
  }
  return total;
}

std::string read_stdin() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

// Milliseconds one reading takes, or nothing when the job does not read (said on stderr).
template <typename Read>
std::optional<double> time_reading(Read read) {
  const auto start = std::chrono::steady_clock::now();
  const bool parsed = read().ok();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!parsed) {
    std::cerr << "relay_bench: the job does not read\n";
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

int time_parse(int runs) {
  const std::string job = read_stdin();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const std::optional<double> one = time_reading([&] { return vantel::relay::parse_job(job); });
    if (!one) return 1;
    ms.push_back(*one);
  }
  // The first reading takes the parser's buffers fresh, as a one-job process
  // such as vantel-relay does; the later ones find them kept.
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  nlohmann::json out = {{"median_ms", ms[ms.size() / 2]}, {"min_ms", ms.front()}, {"first_ms", first}};
  std::cout << out.dump() << "\n";
  return 0;
}

// One reading in this fresh process, printed as {"<key>": milliseconds}.
template <typename Read>
int time_first_reading(const char* key, Read read) {
  const std::optional<double> ms = time_reading(read);
  if (!ms) return 1;
  std::cout << nlohmann::json{{key, *ms}}.dump() << "\n";
  return 0;
}

// Where the text lies, its pieces decoded into memory of their own.
int time_parse_in_place() {
  std::string job = read_stdin();
  const std::size_t size = job.size();
  job.resize(size + vantel::json::TEXT_PADDING, ' ');
  return time_first_reading("in_place_ms", [&] {
    return vantel::relay::parse_job(std::string_view(job.data(), size), vantel::relay::JobPadding::Present);
  });
}

// As vantel-relay reads its job: from a buffer the reader may take apart, so the message
// is decoded inside the text's own memory.
int time_parse_taking() {
  vantel::relay::JobBuffer buffer = vantel::relay::job_buffer(read_stdin());
  return time_first_reading("taking_ms", [&] { return vantel::relay::parse_job(std::move(buffer)); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--parse") return time_parse(std::max(1, std::atoi(argv[2])));
  if (argc == 2 && std::string(argv[1]) == "--parse-in-place") return time_parse_in_place();
  if (argc == 2 && std::string(argv[1]) == "--parse-taking") return time_parse_taking();
  vantel::relay::RelaySettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (arg == "--imap-port") {
      settings.imap.port = port;
    } else if (arg == "--smtp-port") {
      settings.smtp.port = port;
    } else {
      std::cerr << "usage: relay_bench --imap-port N [--smtp-port N] < job.json\n";
      return 2;
    }
  }
  const std::string job = read_stdin();
  const long rss_before = status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  std::string result = vantel::relay::run_relay_job(job, settings);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long hwm = status_kib("VmHWM");

  const auto doc = nlohmann::json::parse(result);
  std::size_t reply_bytes = 0, literals = 0;
  for (const auto& r : doc["replies"]) {
    const std::string raw = decode(r.get<std::string>());
    reply_bytes += raw.size();
    literals += literal_bytes(raw);
  }
  nlohmann::json out = {
      {"seconds", std::chrono::duration<double>(elapsed).count()},
      {"error", doc["error"]},
      {"replies", doc["replies"].size()},
      {"reply_bytes", reply_bytes},
      {"literal_bytes", literals},
      {"result_bytes", result.size()},
      {"rss_before_kib", rss_before},
      {"peak_rss_kib", hwm},
  };
  std::cout << out.dump() << "\n";
  return 0;
}
