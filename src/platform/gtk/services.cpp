#include "platform/gtk/services.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "build_settings.h"
#include "common/file_io.h"
#include "common/thread_start.h"
#include "platform/gtk/net_build.h"
#include "platform/gtk/net_module.h"
#include "update/check.h"
#include "update/manifest.h"
#include "update/target.h"

namespace vantel::gtk {

namespace {

// Beside the program in a build folder; in its private folder when installed.
std::string module_beside_program() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + NET_MODULE_FILE;
}

const NetModule* open_module(const std::string& path, std::string& why) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    why = e ? e : path + ": cannot be opened";
    return nullptr;
  }
  auto entry = reinterpret_cast<NetModuleEntry>(dlsym(handle, NET_MODULE_ENTRY));
  const NetModule* module = entry ? entry() : nullptr;
  if (module == nullptr || module->build == nullptr || std::strcmp(module->build, NET_BUILD) != 0) {
    why = path + ": made by another build of the shell";
    dlclose(handle);
    return nullptr;
  }
  return module;  // stays loaded for the process's life
}

// Opened once, by whichever thread needs it first; nullptr when it is missing.
const NetModule* net_module() {
  static std::once_flag once;
  static const NetModule* module = nullptr;
  std::call_once(once, [] {
    std::string why;
    const std::string beside = module_beside_program();
    if (!beside.empty() && access(beside.c_str(), F_OK) == 0) module = open_module(beside, why);
    if (module == nullptr && std::strcmp(NET_MODULE_INSTALLED, beside.c_str()) != 0)
      module = open_module(NET_MODULE_INSTALLED, why);
    if (module == nullptr)
      std::fprintf(stderr, "vantel: the relay and the updater are unavailable: %s\n", why.c_str());
  });
  return module;
}

// The update check's fetch, in a process of its own: this program in its fetch mode.
// The HTTP and TLS libraries then never load into the shell for the check (several MiB
// for its whole life); they leave with the child. Standard error is the shell's, so
// what the child says reaches the same place.
std::optional<std::string> fetch_manifest_in_child(const std::string& address) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default, whatever
  // this thread or the toolkit set.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string name = "vantel";
  std::string option = "--fetch-manifest";
  std::string where = address;
  char* argv[] = {name.data(), option.data(), where.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "vantel: the update check could not start its fetch: %s\n", std::strerror(spawned));
    return std::nullopt;
  }
  // Past the limit the pipe is closed early, and the child meets it closed and ends.
  Result<std::string> body = read_all(out[0], update::MANIFEST_BODY_LIMIT);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!body || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::move(body).value();
}

}  // namespace

int fetch_manifest_to_stdout(const std::string& address) {
  const NetModule* m = net_module();
  if (m == nullptr) return 1;
  const std::optional<std::string> body = m->fetch_manifest(address);
  if (!body) return 1;
  return write_all(STDOUT_FILENO, *body).ok() ? 0 : 1;
}

void before_startup() { update::migrate_bundle_name(); }

Services real_services() {
  Services s;
  s.run_relay_job = [](std::string job, Clock::time_point asked) {
    const NetModule* m = net_module();
    return m ? m->run_relay_job(std::move(job), asked) : std::string(R"({"error":"unreachable","replies":[]})");
  };
  s.probe_bridge = [] {
    const NetModule* m = net_module();
    return m ? m->probe_bridge() : std::string("false");
  };
  s.manifest_address = [] { return update::manifest_address(); };
  // The check starts with the loop; each of its fetches runs in a child (above), so the
  // shell itself opens the library only for relay jobs and installs.
  s.start_update_check = [](std::string address, std::function<bool(update::UpdateOffer)> post) {
    return update::start_check_loop(std::move(address), fetch_manifest_in_child, std::move(post));
  };
  s.start_install = [](update::UpdateOffer offer, std::function<bool(update::UpdateOffer)> post_failed,
                       std::function<bool()> post_quit) {
    if (const NetModule* m = net_module()) return m->start_install(std::move(offer), std::move(post_failed), std::move(post_quit));
    // Without the library the install fails as any failed install does: the page hears it.
    offer.state = "failed";
    post_failed(std::move(offer));
    return true;
  };
  s.download_page = build::DOWNLOAD_PAGE_URL;
  return s;
}

}  // namespace vantel::gtk
