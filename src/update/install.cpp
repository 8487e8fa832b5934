#include "update/install.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/thread_start.h"
#include "update/fetch.h"
#include "update/http.h"
#include "update/target.h"
#include "update/tools.h"

namespace vantel::update {

namespace fs = std::filesystem;

const std::string_view SWAP_SCRIPT =
    "\n"
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done\n"
    "if mv \"$2\" \"$4/old.app\"; then\n"
    "    if ditto \"$3\" \"$2\"; then rm -rf \"$4/old.app\"; else rm -rf \"$2\"; mv \"$4/old.app\" \"$2\"; fi\n"
    "fi\n"
    "open \"$2\"\n"
    "[ -e \"$4/old.app\" ] || rm -rf \"$4\"\n";

Status<> write_swap_script(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail("cannot create " + path.string() + ": " + errno_text(errno));
  auto written = write_all(fd, SWAP_SCRIPT);
  // Closed before either result is looked at, so the descriptor is released when the write failed
  // too; close can itself still report a failed write.
  const int closed = ::close(fd);
  if (!written) return fail("cannot write " + path.string() + ": " + written.error());
  if (closed != 0) return fail("cannot write " + path.string() + ": " + errno_text(errno));
  return {};
}

Status<> run_install(const UpdateOffer& offer) {
  const auto target = install_target();
  if (!target) return fail("no place to install");
  TRY_ASSIGN(const Fetched fetched, fetch_and_verify(offer));
  const fs::path script = fetched.work_dir / "swap.sh";
  TRY(write_swap_script(script));
  // For `sh script args` the script's path becomes $0, which makes the process id $1 and the work
  // directory $4. The order must match SWAP_SCRIPT.
  TRY(start_child("sh",
                  {script.string(), std::to_string(getpid()), *target, fetched.bundle.string(),
                   fetched.work_dir.string()},
                  {Stream::Null, Stream::Null, Stream::Null}, /*detach=*/true));
  return {};
}

bool start_install(UpdateOffer offer, std::function<bool(UpdateOffer)> post_failed, std::function<bool()> post_quit) {
  return start_detached([offer = std::move(offer), post_failed = std::move(post_failed),
                         post_quit = std::move(post_quit)]() mutable {
    auto done = run_install(offer);
    release_thread_tls_state();
    if (done) {
      post_quit();  // a failed post means the loop has ended already
      return;
    }
    report_update_failure(done.error());
    offer.state = "failed";
    post_failed(std::move(offer));
  });
}

}  // namespace vantel::update
