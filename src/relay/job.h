#pragma once
// The relay's two operations, run off the main thread by the event loop (the shell's
// relay workers and its probe thread).
#include <chrono>
#include <string>

namespace vantel::relay {

// Runs one job (JSON text) against the mail bridge and returns the result JSON text.
// Blocks until the job ends; never fails on its own (failures are written into the result).
// The text is given up: it is copied once into memory that the job's reader takes apart
// (the message of a mail decoded in place) and released, so a big message is held once
// while it is sent. `asked`: when the page asked for the job; its deadline runs from then.
std::string run_relay_job(std::string job_text,
                          std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// "true" when something listens on the bridge's IMAP port, else "false".
std::string probe_bridge();

}  // namespace vantel::relay
