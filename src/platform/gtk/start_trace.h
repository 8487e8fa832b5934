#pragma once
// Timestamps of the start's phases on standard error, for the start benchmark
// (bench/run_bench.py start). Off unless VANTEL_START_TRACE is set; then each mark is
// one line "vantel-start PHASE SECONDS" on the monotonic clock the benchmark also reads.

namespace vantel::gtk {

void start_mark(const char* phase);

// One line "vantel-start-note WHAT TEXT": a decision taken during the start.
void start_note(const char* what, const char* text);

// Marks "window-mapped" the first time any toplevel window is mapped.
void start_mark_first_map();

}  // namespace vantel::gtk
