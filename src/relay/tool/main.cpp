// vantel-relay: runs one relay job read from standard input against the local
// mail bridge and prints the result JSON, as the page would receive it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "relay/job.h"

namespace {

constexpr std::string_view USAGE =
    "usage: vantel-relay          run the job read from standard input, print the result JSON\n"
    "       vantel-relay --probe  print \"true\" if the mail bridge listens on 127.0.0.1:1143, else \"false\"\n";

int print_line(const std::string& text) {
  std::cout << text << '\n' << std::flush;
  if (!std::cout) {
    std::cerr << "vantel-relay: cannot write the result\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must show up as a write error, not kill the tool.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  if (argc == 1) {
    std::string job((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      std::cerr << "vantel-relay: cannot read the job from standard input\n";
      return 1;
    }
    const std::string result = vantel::relay::run_relay_job(job);
    std::string().swap(job);
    return print_line(result);
  }
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--probe") return print_line(vantel::relay::probe_bridge());
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::cout << USAGE;
    return 0;
  }
  std::cerr << USAGE;
  return 2;
}
