// A stand-in for the application around the updater's entry points, for the
// install tests: copied into a test bundle's Contents/MacOS and run from there.
//
//   install_driver install URL SHA256 VERSION
//       starts the install of that offer as the event loop does; prints "quit"
//       and exits 0 when the install asks the application to end, prints
//       "failed" and the offer's JSON form and exits 1 when it reports a failure.
//   install_driver migrate     the start-up rename of the bundle; prints the target
//   install_driver target      prints install_target() or "none"
//   install_driver swap-script prints the swap script
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "update/updater.h"

namespace {

struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool quit = false;
  vantel::update::UpdateOffer failed;
};

int install(const char* url, const char* sha256, const char* version) {
  using namespace vantel::update;
  auto outcome = std::make_shared<Outcome>();
  const UpdateOffer offer{version, url, sha256, true, "installing"};
  const bool started = start_install(
      offer,
      [outcome](UpdateOffer o) {
        std::lock_guard lock(outcome->m);
        ++outcome->calls;
        outcome->failed = std::move(o);
        outcome->cv.notify_all();
        return true;
      },
      [outcome] {
        std::lock_guard lock(outcome->m);
        ++outcome->calls;
        outcome->quit = true;
        outcome->cv.notify_all();
        return true;
      });
  if (!started) {
    std::fputs("failed to spawn thread\n", stderr);
    return 70;
  }
  std::unique_lock lock(outcome->m);
  outcome->cv.wait(lock, [&] { return outcome->calls > 0; });
  if (outcome->quit) {
    std::cout << "quit" << std::endl;
    return 0;  // the application ends; the swap shell waits for that
  }
  // The application runs on after a failure: a second call would show here.
  outcome->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return outcome->calls > 1; });
  if (outcome->calls > 1) return 3;
  std::cout << "failed " << offer_json(outcome->failed) << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install" && argc == 5) return install(argv[2], argv[3], argv[4]);
  if (mode == "migrate" && argc == 2) {
    vantel::update::migrate_bundle_name();
    return 0;
  }
  if (mode == "target" && argc == 2) {
    std::cout << vantel::update::install_target().value_or("none") << std::endl;
    return 0;
  }
  if (mode == "swap-script" && argc == 2) {
    std::cout << vantel::update::SWAP_SCRIPT;
    return 0;
  }
  std::fputs("usage: install_driver install URL SHA256 VERSION | migrate | target | swap-script\n", stderr);
  return 64;
}
