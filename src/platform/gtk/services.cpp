#include "platform/gtk/services.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "build_settings.h"
#include "common/thread_start.h"
#include "platform/gtk/net_build.h"
#include "platform/gtk/net_module.h"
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

}  // namespace

void before_startup() { update::migrate_bundle_name(); }

Services real_services() {
  Services s;
  s.run_relay_job = [](std::string job) {
    const NetModule* m = net_module();
    return m ? m->run_relay_job(std::move(job)) : std::string(R"({"error":"unreachable","replies":[]})");
  };
  s.probe_bridge = [] {
    const NetModule* m = net_module();
    return m ? m->probe_bridge() : std::string("false");
  };
  s.manifest_address = [] { return update::manifest_address(); };
  // The check starts with the loop, before the page has painted: the library is opened
  // on a thread of its own, so the main thread goes on drawing meanwhile. Relay jobs
  // that come later find it open.
  s.start_update_check = [](std::string address, std::function<bool(update::UpdateOffer)> post) {
    return start_detached([address = std::move(address), post = std::move(post)]() mutable {
      if (const NetModule* m = net_module(); m && !m->start_update_check(std::move(address), std::move(post)))
        std::fprintf(stderr, "vantel: the update check could not start\n");
    });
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
