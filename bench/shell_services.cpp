// The shell as the benchmarks run it: the real program in every part but the relay,
// whose job here is a number of bytes to answer with, answered at once. Each answer is
// a new text, so no cache on either side can keep one; making it is work the floor
// program does for its answer too.
#include <cstdlib>
#include <string>

#include "platform/gtk/services.h"

namespace vantel::gtk {

namespace {

// Printable ASCII like the relay's base64 results, different for every call.
std::string fresh_text(std::size_t size) {
  static unsigned calls = 0;
  ++calls;
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  for (std::size_t i = 0; i < size; ++i) text[i] = alphabet[(i * 7 + calls) % 64];
  return text;
}

}  // namespace

void before_startup() {}

// The bench's shell checks for no update.
int fetch_manifest_to_stdout(const std::string&, int) { return 1; }

Services real_services() {
  Services s;
  s.run_relay_job = [](std::string job, vantel::Clock::time_point) { return fresh_text(std::strtoull(job.c_str(), nullptr, 10)); };
  s.probe_bridge = [] { return std::string("false"); };
  return s;
}

}  // namespace vantel::gtk
