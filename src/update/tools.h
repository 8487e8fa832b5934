#pragma once
// Child processes of the updater: the system tools it runs and waits for, and
// the detached swap shell.
#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace vantel::update {

// The system's description of an error number.
std::string errno_text(int error);

// One "update: " line on standard error, written in one piece so that it is not
// interleaved with other output, its control characters escaped (write_error_line): how
// every failed update says why, whatever a manifest or a tool put in the reason.
void report_update_failure(const std::string& text);

// Spawn attributes for a child that starts with no signal blocked and every signal at
// its default, whatever the spawning thread or the toolkit set; `flags` adds to them
// (POSIX_SPAWN_SETSID, say). Every child of the shell and the updater starts so.
void init_child_attributes(posix_spawnattr_t* attr, short flags);

// The program and each argument as a double-quoted string (backslash before a
// quote or backslash, control characters and bytes that are not UTF-8 escaped),
// separated by single spaces.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// Runs the program (looked up on PATH) with standard output on the null device,
// standard input and error inherited, and waits. A start failure gives the
// error's description; any exit other than status 0 gives the command line
// followed by " failed".
Status<> run_tool(const std::string& program, const std::vector<std::string>& args);

// Runs the program (looked up on PATH) with standard input and error on the null device and
// gives what it wrote to standard output (at most `limit` bytes; more is a failure). Start
// failures and an exit other than status 0 fail as for run_tool.
Result<std::string> tool_output(const std::string& program, const std::vector<std::string>& args,
                                std::size_t limit);

enum class Stream { Inherit, Null };
struct ChildStreams {
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
};

// Starts the program (looked up on PATH). With `detach` the child gets its own
// session and none of this process's descriptors beyond the standard three, so
// that it outlives the application undisturbed. The child's environment is
// `environment` ("NAME=value" entries) when given, this process's otherwise.
// Returns the child's id.
Result<int> start_child(const std::string& program, const std::vector<std::string>& args, ChildStreams streams,
                        bool detach = false, const std::vector<std::string>* environment = nullptr);

// Waits for the child; its raw wait status.
Result<int> wait_child(int pid);

}  // namespace vantel::update
