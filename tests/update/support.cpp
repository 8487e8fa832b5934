/*
 * Sets up the surroundings of the updater's tests and takes them down again through destructors.
 * TempDir and ScopedEnv undo their folder and environment change when their scope ends, and
 * Servers holds a TempDir that its child process serves. Child processes start in start_piped,
 * which hands back a pid and the read end of a pipe: run drains that pipe to its end and then
 * reaps the child, while Servers reads a single line with the port numbers and keeps the child
 * alive until destruction.
 */
#include "support.h"

#include "build_settings.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantel::update::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantel-update-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Links in the base folder are resolved here, so that paths built from path_ compare equal to
  // what install_target returns after following links.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A link is skipped because fs::permissions follows it and would change a folder outside the
    // tree. A folder is visited before the walk descends into it, so the added rights let it be
    // read.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // An old_ holding an empty string is put back as empty, while nullopt means the variable was
  // unset and gets removed again.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

namespace {

// Starts argv with standard output on a pipe; returns the pid and the read end.
std::pair<pid_t, int> start_piped(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The read end reports end of file only when no write end is open, so the parent's copy must be
  // closed before the output is drained.
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return {pid, fds[0]};
}

}  // namespace

RunResult run(const std::vector<std::string>& argv) {
  auto [pid, fd] = start_piped(argv);
  RunResult result;
  char buffer[4096];
  // Draining comes before waitpid: a child with more output than the pipe holds would block in its
  // write and never exit.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

fs::path helper_script() { return fs::path(UPDATE_TEST_SOURCE_DIR) / "updatetest.py"; }
fs::path standin_dir() { return fs::path(UPDATE_TEST_SOURCE_DIR) / "standins"; }

void make_archive(const fs::path& out, const std::vector<std::string>& options) {
  // signed for the team the build's requirement names, unless the test says otherwise
  std::vector<std::string> argv = {"/usr/bin/python3", "-B",   helper_script().string(), "archive",
                                   out.string(),       "--team", vantel::build::SIGNING_TEAM_ID};
  argv.insert(argv.end(), options.begin(), options.end());
  auto result = run(argv);
  if (result.exit_code != 0) throw std::runtime_error("making the archive failed");
}

Servers::Servers() {
  auto [pid, fd] = start_piped({"/usr/bin/python3", "-B", helper_script().string(), "serve", dir_.path().string()});
  pid_ = pid;
  std::string line;
  char c;
  // Reads byte by byte up to the newline, since the server keeps running and end of file would not
  // come.
  while (line.size() < 200) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  close(fd);
  if (std::sscanf(line.c_str(), "ports %d %d", &http_port_, &https_port_) != 2)
    throw std::runtime_error("the test servers did not start: '" + line + "'");
}

// dir_ is destroyed after this body, so the process is reaped before the folder it serves is
// removed.
Servers::~Servers() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Servers::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}
std::string Servers::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

}  // namespace vantel::update::test
