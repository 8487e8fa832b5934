#include "platform/gtk/services.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "build_settings.h"
#include "common/environment.h"
#include "common/file_io.h"
#include "common/thread_start.h"
#include "platform/gtk/net_loader.h"
#include "platform/gtk/packagekit.h"
#include "relay/relay.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/target.h"
#include "update/tools.h"

namespace vantel::gtk {

namespace {

// The updater's library cannot be loaded: said on every update path, as its failures are.
std::string updater_unavailable() { return "the updater is unavailable: " + net_module_failure(); }

// Said once in the shell's life, at the first relay request that finds no library.
void report_relay_unavailable() {
  static std::once_flag once;
  std::call_once(once, [] {
    write_error_line("vantel: the relay is unavailable: ", net_module_failure());
  });
}

// The update check's fetch, in a process of its own: this program in its fetch mode.
// The HTTP and TLS libraries then never load into the shell for the check (several MiB
// for its whole life); they leave with the child. Standard error is the shell's, so
// what the child says reaches the same place. The child is this process's own program
// (/proc/self/exe, the file it was started from even after an upgrade has put another at
// its path) and gets this process's descriptor of the library as its NET_MODULE_CHILD_FD.
// Its standard input is a pipe whose other end only this process holds, and only while it
// waits: the child ends with the shell (fetch_manifest_to_stdout), even when the shell
// was gone before the child could ask to be told.
std::optional<std::string> fetch_manifest_in_child(const std::string& address) {
  const int module_fd = net_module_fd();
  if (module_fd < 0) {
    update::report_update_failure(updater_unavailable());
    return std::nullopt;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  int held[2];
  if (::pipe2(held, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, held[0], STDIN_FILENO);
  // The kept descriptor is never this number (net_loader.cpp), so the copy has no close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, module_fd, NET_MODULE_CHILD_FD);
  update::init_child_attributes(&attr, 0);
  std::string name = "vantel";
  std::string option = "--fetch-manifest";
  std::string where = address;
  std::string fd_option = "--net-module-fd";
  std::string fd = std::to_string(NET_MODULE_CHILD_FD);
  char* argv[] = {name.data(), option.data(), where.data(), fd_option.data(), fd.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(held[0]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(held[1]);
    std::fprintf(stderr, "vantel: the update check could not start its fetch: %s\n", std::strerror(spawned));
    return std::nullopt;
  }
  // Past the limit the pipe is closed early, and the child meets it closed and ends.
  Result<std::string> body = read_all(out[0], update::MANIFEST_BODY_LIMIT);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ::close(held[1]);
      return std::nullopt;
    }
  }
  ::close(held[1]);
  if (!body || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::move(body).value();
}

// How this copy would install an offer now: a bundle (macOS-style, the swap script), the
// package through PackageKit, a relaunch into the version apt installed under the running
// program (asked only with the accepted offer at hand), or no way. PackageKit is asked only
// for the packaged program.
update::InstallWay install_way_now(const update::UpdateOffer* accepted = nullptr) {
  update::InstallFacts facts;
  facts.bundle = update::install_target().has_value();
  facts.repository = *build::APT_REPOSITORY_URL != '\0';
  if (!facts.bundle && facts.repository) {
    // The program's path, even once a package upgrade has put another file there: dpkg
    // still lists that path as the package's.
    const auto program = update::running_program();
    facts.packaged = program && update::packaged_executable(program->path, build::PACKAGE_NAME);
    facts.replaced = program && program->replaced;
    if (facts.packaged && facts.replaced && accepted != nullptr) {
      const auto installed =
          update::tool_output("dpkg-query", {"--showformat=${Version}", "--show", build::PACKAGE_NAME}, 4096);
      facts.installed_current = installed && !installed->empty() && !update::is_newer(accepted->version, *installed);
    }
    facts.packagekit = facts.packaged && packagekit_available();
  }
  return update::install_way(facts);
}

// After the package was updated: the program at the executable's path (now the new build)
// starts once this process has gone, as the swap script waits for it, with the window
// hidden or shown as this one was, and otherwise with the environment this process was
// started with: variables the shell set for its own web view are not the user's choice.
void relaunch_after_exit(bool hidden) {
  // dpkg has put the new program at the path; the kernel now names this process's file
  // "PATH (deleted)", which no longer leads anywhere.
  const auto running = update::running_program();
  if (!running) return;
  const std::string program = running->path.string();
  const std::string script =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; "
      "if [ \"$3\" = hidden ]; then VANTEL_HIDDEN=1; export VANTEL_HIDDEN; else unset VANTEL_HIDDEN; fi; "
      "exec \"$2\"";
  const std::vector<std::string> environment = start_environment();
  const auto started = update::start_child(
      "sh", {"-c", script, "vantel-relaunch", std::to_string(getpid()), program, hidden ? "hidden" : "shown"},
      {update::Stream::Null, update::Stream::Null, update::Stream::Null}, /*detach=*/true, &environment);
  if (!started) write_error_line("vantel: cannot start the new version: ", started.error());
}

}  // namespace

int fetch_manifest_to_stdout(const std::string& address, int module_fd) {
  // The fetch has no use once the shell that asked for it is gone: the kernel ends this
  // process when its parent goes. A parent gone before the request goes unseen by it; the
  // shell's end of the pipe on standard input is then closed already (a hang-up). A
  // standard input of another kind (a terminal, the null device) never hangs up.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0) {
    pollfd in{STDIN_FILENO, 0, 0};
    if (::poll(&in, 1, 0) == 1 && (in.revents & (POLLHUP | POLLERR)) != 0) return 1;
  }
  if (module_fd >= 0) adopt_net_module_fd(module_fd);
  const NetModule* m = net_module();
  if (m == nullptr) {
    update::report_update_failure(updater_unavailable());
    return 1;
  }
  const std::optional<std::string> body = m->fetch_manifest(address);
  if (!body) return 1;
  return write_all(STDOUT_FILENO, *body).ok() ? 0 : 1;
}

void before_startup() {
  keep_net_module_file();
  update::migrate_bundle_name();
}

Services real_services() {
  Services s;
  s.run_relay_job = [](std::string job, Clock::time_point asked) {
    if (const NetModule* m = net_module()) return m->run_relay_job(std::move(job), asked);
    report_relay_unavailable();
    return std::string(relay::UNAVAILABLE_RESULT);
  };
  s.probe_bridge = [] {
    if (const NetModule* m = net_module()) return m->probe_bridge();
    report_relay_unavailable();
    return std::string("false");
  };
  s.manifest_address = [] { return update::manifest_address(); };
  // The check starts with the loop; each of its fetches runs in a child (above), so the
  // shell itself opens the library only for relay jobs and installs.
  s.start_update_check = [](std::string address, std::function<bool(update::UpdateOffer)> post) {
    return update::start_check_loop(std::move(address), fetch_manifest_in_child, std::move(post),
                                    [] { return install_way_now() != update::InstallWay::None; });
  };
  s.start_install = [](update::UpdateOffer offer, std::function<bool(update::UpdateOffer)> post_failed,
                       std::function<bool(bool relaunch)> post_quit) {
    // The way is found again: the program may have been installed or removed meanwhile. The
    // bundle's install finds its own target and fails with "no place to install".
    return start_detached([offer = std::move(offer), post_failed = std::move(post_failed),
                           post_quit = std::move(post_quit)]() mutable {
      const update::InstallWay way = install_way_now(&offer);
      if (way == update::InstallWay::Relaunch) {
        // apt has installed the offered version (or a later one) under this program: what
        // is left is what follows an install of the shell's own.
        post_quit(true);
        return;
      }
      if (way == update::InstallWay::Package) {
        auto done = packagekit_update(offer, build::PACKAGE_NAME, build::APT_REPOSITORY_URL);
        if (done) {
          post_quit(true);
          return;
        }
        update::report_update_failure(done.error());
        offer.state = "failed";
        post_failed(std::move(offer));
        return;
      }
      if (const NetModule* m = net_module()) {
        const bool started = m->start_install(std::move(offer), std::move(post_failed),
                                              [post_quit = std::move(post_quit)] { return post_quit(false); });
        if (!started) fatal("failed to spawn thread");
        return;
      }
      // Without the library the install fails as any failed install does: its line on
      // standard error, and the page hears it.
      update::report_update_failure(updater_unavailable());
      offer.state = "failed";
      post_failed(std::move(offer));
    });
  };
  s.relaunch = relaunch_after_exit;
  s.download_page = build::DOWNLOAD_PAGE_URL;
  return s;
}

}  // namespace vantel::gtk
