#pragma once
// The relay's two operations, each run on a thread of its own by the event loop.
#include <string>

namespace vantel::relay {

// Runs one job (JSON text) against the mail bridge and returns the result JSON text.
// Blocks until the job ends; never fails on its own (failures are written into the result).
// The text is given up: it is copied once into memory that the job's reader takes apart
// (the message of a mail decoded in place) and released, so a big message is held once
// while it is sent.
std::string run_relay_job(std::string job_text);

// "true" when something listens on the bridge's IMAP port, else "false".
std::string probe_bridge();

}  // namespace vantel::relay
