/*
 * Starts the updater's child processes with posix_spawnp, waits for them and turns their end into
 * a result. start_child and wait_child are the two halves that run_tool joins; tool_output spawns
 * by itself because it needs a pipe on the child's standard output. Arguments go to the program as
 * a vector, without a shell in between, and command_line quotes them only for error texts. A
 * caller of start_child owns the child and has to reap it with wait_child.
 */
#include "update/tools.h"

#include "common/text.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantel::update {

std::string errno_text(int error) { return std::strerror(error); }

void report_update_failure(const std::string& text) { write_error_line("update: ", text); }

// The caller destroys attr after the spawn. Blocked and ignored signals survive an exec, which is
// why both the mask and the dispositions are set here.
void init_child_attributes(posix_spawnattr_t* attr, short flags) {
  posix_spawnattr_init(attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  // The two sets above take effect only with their flags, so these are added to whatever the
  // caller passes.
  posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string out = vantel::quoted(program);
  for (const auto& arg : args) {
    out += ' ';
    out += vantel::quoted(arg);
  }
  return out;
}

Result<int> start_child(const std::string& program, const std::vector<std::string>& args, ChildStreams streams,
                        bool detach, const std::vector<std::string>* environment) {
  // argv and envp hold pointers into the caller's strings and copy nothing; the strings must stay
  // unchanged until the spawn returns. Each array ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  init_child_attributes(&attr, detach ? POSIX_SPAWN_SETSID : 0);
  if (streams.in == Stream::Null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams.out == Stream::Null) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (streams.err == Stream::Null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (detach) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // File actions run in the order they were added, so the standard three are in place before
    // everything from 3 upwards is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  }
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (error != 0) return fail("cannot start " + program + ": " + errno_text(error));
  return static_cast<int>(pid);
}

Result<int> wait_child(int pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    // A signal handler may interrupt the wait while the child still runs; only then is it
    // repeated. A successful wait reaps the child, so its id must not be waited for again.
    if (errno != EINTR) return fail("cannot wait for child " + std::to_string(pid) + ": " + errno_text(errno));
  }
}

Status<> run_tool(const std::string& program, const std::vector<std::string>& args) {
  TRY_ASSIGN(const int pid, start_child(program, args, {Stream::Inherit, Stream::Null, Stream::Inherit}));
  TRY_ASSIGN(const int status, wait_child(pid));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(command_line(program, args) + " failed");
  return {};
}

Result<std::string> tool_output(const std::string& program, const std::vector<std::string>& args,
                                std::size_t limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + errno_text(errno));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends close on exec, but the copy made as descriptor 1 does not, so the child keeps
  // just its standard output.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, before reading: while it stays open, the pipe never
  // reports its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    ::close(out[0]);
    return fail("cannot start " + program + ": " + errno_text(error));
  }
  // A read failure is only held here, so that the child is still reaped. Its exit status is judged
  // first, and the read error is reported only when the child ended well.
  Result<std::string> text = read_all(out[0], limit);
  ::close(out[0]);  // past the limit the child meets a closed pipe and ends
  TRY_ASSIGN(const int status, wait_child(pid));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(command_line(program, args) + " failed");
  if (!text) return fail(command_line(program, args) + ": " + text.error());
  return std::move(text).value();
}

}  // namespace vantel::update
