#pragma once
// The relay's two operations, each run on a thread of its own by the event loop.
#include <string>
#include <string_view>

namespace vantel::relay {

// Runs one job (JSON text) against the mail bridge and returns the result JSON text.
// Blocks until the job ends; never fails on its own (failures are written into the result).
std::string run_relay_job(std::string_view job_text);

// "true" when something listens on the bridge's IMAP port, else "false".
std::string probe_bridge();

}  // namespace vantel::relay
