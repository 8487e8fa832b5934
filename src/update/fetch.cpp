#include "update/fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_settings.h"
#include "common/text.h"
#include "update/tools.h"
#include "update/unpack.h"

namespace vantel::update {

namespace fs = std::filesystem;

// Asks for a certificate chain ending at Apple's root and a leaf certificate carrying this team's
// id, so a valid signature from another team does not pass.
const std::string SIGNING_REQUIREMENT =
    std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + vantel::build::SIGNING_TEAM_ID + "\"";

fs::path system_temp_dir(vantel::EnvReader env) {
  if (auto dir = env("TMPDIR"); dir && !dir->bytes.empty()) {
    std::error_code ec;
    fs::path path(dir->bytes);
    if (path.is_absolute()) return path;
    // If the current directory cannot be determined, the value is passed over and the choices
    // below apply.
    fs::path absolute = fs::absolute(path, ec);
    if (!ec) return absolute;
  }
#if defined(__APPLE__)
  char buffer[1024];
  // confstr returns the length it needs, including the final NUL: 0 means no value and more than
  // the buffer's size means a cut one, so both fall through to /tmp.
  const size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return fs::path(buffer);
#endif
  return fs::path("/tmp");
}

Result<std::string> work_directory_stem(const std::string& version) {
  if (version.find('\0') != std::string::npos) return fail("version text holds a NUL byte");
  std::string name = "vantel-update-" + version + "-";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

bool is_work_directory_name(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || name.size() != stem.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

Status<> check_work_directory(const fs::path& dir) {
  struct stat info;
  // lstat looks at a link itself instead of its target, which is why a link to a directory fails
  // the next test.
  if (lstat(dir.c_str(), &info) != 0) return fail("work directory " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail("work directory " + dir.string() + " is not a directory");
  if (info.st_uid != geteuid()) return fail("work directory " + dir.string() + " belongs to another user");
  // The mask covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) return fail("work directory " + dir.string() + " is open to other users");
  return {};
}

Result<fs::path> prepare_work_directory(const fs::path& base, const std::string& version) {
  TRY_ASSIGN(const std::string stem, work_directory_stem(version));
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail("cannot create " + base.string() + ": " + ec.message());
  // Leftovers of earlier attempts: removal failures are ignored.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_work_directory_name(it->path().filename().native(), stem)) continue;
    struct stat info;
    if (lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    if (lstat((it->path() / "old.app").c_str(), &info) == 0) continue;  // the only copy of an old build
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  std::string pattern = (base / (stem + "XXXXXX")).native();
  if (mkdtemp(pattern.data()) == nullptr)
    return fail("cannot create work directory " + pattern + ": " + errno_text(errno));
  const fs::path dir(pattern);
  TRY(check_work_directory(dir));
  return dir;
}

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The archive file and the digest, fed in one pass from each piece of the body.
class ArchiveSink : public BodySink {
 public:
  // The digest context may be null when memory runs out; open() reports that, as a constructor has
  // no result to return.
  explicit ArchiveSink(fs::path path) : path_(std::move(path)), digest_(EVP_MD_CTX_new()) {}
  ~ArchiveSink() override { close_file(); }
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;

  Status<> open() override {
    // O_NOFOLLOW refuses a link in the file's place, and O_CLOEXEC keeps the descriptor out of
    // programs the process executes.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return fail("cannot create " + path_.string() + ": " + errno_text(errno));
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) return fail("cannot start SHA-256");
    return {};
  }

  Status<> write(const char* data, std::size_t size) override {
    if (EVP_DigestUpdate(digest_.get(), data, size) != 1) return fail("SHA-256 update failed");
    if (auto written = write_all(fd_, std::string_view(data, size)); !written)
      return fail("cannot write " + path_.string() + ": " + written.error());
    return {};
  }

  // Closes the file and gives the digest as lower-case hex.
  Result<std::string> finish() {
    // Closing can report a write error that came late, so its result counts here, while the
    // destructor ignores it. The file must be closed before it is unpacked.
    if (!close_file()) return fail("cannot write " + path_.string() + ": " + errno_text(errno));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_.get(), md, &length) != 1) return fail("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += hex[md[i] >> 4];
      out += hex[md[i] & 0xF];
    }
    return out;
  }

 private:
  bool close_file() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that has since been
    // given to another file.
    fd_ = -1;
    return rc == 0;
  }

  fs::path path_;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
  int fd_ = -1;
};

// After the unpack the work directory must hold what the updater put there and
// nothing else: an unpacker that wrote beside its folder is refused.
Status<> only_own_entries(const fs::path& work) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "archive" && name != UNPACK_FOLDER) return fail("archive reaches outside its folder: " + vantel::quoted(name));
  }
  if (ec) return fail("cannot read " + work.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<Fetched> fetch_and_verify(const UpdateOffer& offer, const fs::path& temp_base, const HttpOptions& options) {
  TRY_ASSIGN(const fs::path work, prepare_work_directory(temp_base, offer.version));
  const fs::path archive = work / "archive";

  std::string digest;
  {
    ArchiveSink sink(archive);
    TRY(http_get(offer.url, options, sink));
    TRY_ASSIGN(digest, sink.finish());
  }
  if (digest != offer.sha256) return fail("checksum " + digest + " instead of " + offer.sha256);

  // The unpacker does what the archive says: the archive may say only what
  // keeps to its folder and its size.
  TRY(inspect_archive(archive));
  // The archive gets a folder of its own: nothing in it can stand where the swap
  // script parks the old bundle ("old.app" in the work directory).
  const fs::path unpacked = work / UNPACK_FOLDER;
  if (mkdir(unpacked.c_str(), 0700) != 0) return fail("cannot create " + unpacked.string() + ": " + errno_text(errno));
  TRY(run_tool("ditto", {"-x", "-k", archive.string(), unpacked.string()}));
  TRY(only_own_entries(work));
  TRY(check_unpacked_tree(unpacked));

  fs::path bundle;
  for (const char* name : {"Vantel.app", "Dralme.app"}) {
    struct stat info;  // the name itself, not what a link there leads to
    if (lstat((unpacked / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      bundle = unpacked / name;
      break;
    }
  }
  if (bundle.empty()) return fail("archive without app");

  TRY(run_tool("codesign", {"--verify", "--deep", "--strict", "-R=" + SIGNING_REQUIREMENT, bundle.string()}));
  return Fetched{work, bundle};
}

Result<Fetched> fetch_and_verify(const UpdateOffer& offer) {
  return fetch_and_verify(offer, system_temp_dir(), archive_http_options());
}

}  // namespace vantel::update
