#pragma once
// The environment the process was started with. The shell sets variables of its own for
// its web view (acceleration switches) and its toolkit takes some away (launch tokens);
// the programs it starts (a relaunch of itself, the browser) get the start's instead, so
// that nothing the shell set for itself reaches them as if the user had chosen it.
#include <string>
#include <vector>

namespace vantel {

// Keeps a copy of `env` ("NAME=value" entries, null-terminated), by default the process's
// environment as it is now. Called at the very start of main, before anything is set; later
// calls replace the copy.
void keep_start_environment(char** env = nullptr);

// Whether keep_start_environment has been called.
bool start_environment_kept();

// The kept environment without the desktop's one-launch tokens (XDG_ACTIVATION_TOKEN,
// DESKTOP_STARTUP_ID: they were this launch's, and a launcher gives a new one its own);
// the current environment, the same way, when none was kept.
std::vector<std::string> start_environment();

// The entries without the one-launch tokens (and without entries that have no "=").
std::vector<std::string> without_launch_tokens(std::vector<std::string> entries);

}  // namespace vantel
