#pragma once
// Helpers of the updater's tests: temporary folders, files, environment
// changes undone at the end of a test, child processes, and the local HTTP and
// HTTPS servers of updatetest.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantel::update::test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
std::string sha256_hex(const std::string& bytes);

// Sets (or with nullopt removes) an environment variable until the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
};
// Runs argv[0] (an absolute path or looked up on PATH) and collects its standard output.
RunResult run(const std::vector<std::string>& argv);

// The helper script and the stand-in tools, from the source tree.
fs::path helper_script();
fs::path standin_dir();

// Writes a ZIP archive of test bundles (updatetest.py archive ...).
void make_archive(const fs::path& out, const std::vector<std::string>& options = {});

// The local servers: started in their own process, serving `root()/files`,
// stopped by their process id.
class Servers {
 public:
  Servers();
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;
  std::string http(const std::string& path) const;
  std::string https(const std::string& path) const;
  fs::path files() const { return dir_.path() / "files"; }
  fs::path root() const { return dir_.path(); }
  fs::path ca_file() const { return dir_.path() / "tls" / "cert.pem"; }
  fs::path other_ca_file() const { return dir_.path() / "tls" / "other.pem"; }
  int http_port() const { return http_port_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace vantel::update::test
