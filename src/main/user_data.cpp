/*
 * Makes the user's folders private and gets the cookie store ready for the web engine. The store
 * passes through three steps: look_at_cookie_store gathers facts from the disk, plan_cookie_store
 * decides from those facts alone, and prepare_cookie_store does the file work. The store's folder
 * must exist before the look, since a missing one is reported as a write error and the plan then
 * falls back to memory.
 */
#include "main/user_data.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/file_io.h"

namespace vantel {

namespace {

constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t PRIVATE_FILE = 0600;
constexpr mode_t OTHERS = 077;

std::string why(int error) { return std::strerror(error); }

std::string folder_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// nftw's callback has no room for state: the owner is the process's.
int tighten_entry(const char* path, const struct stat* st, int kind, FTW*) {
  // After FTW_NS the stat data is undefined, and chmod on a link would change its target, so these
  // entries are passed over.
  if (kind == FTW_SL || kind == FTW_SLN || kind == FTW_NS) return 0;
  // 07700 keeps the owner's bits and the special ones: 0755 becomes 0700 and 0644 becomes 0600.
  if (st->st_uid == ::geteuid() && (st->st_mode & OTHERS) != 0) ::chmod(path, st->st_mode & 07700);
  // A nonzero answer would end the walk, so a failed chmod does not keep later entries from being
  // tightened.
  return 0;
}

// Climbs only on ENOENT: for /a/b/c with just /a there, the recursive call makes b and the second
// mkdir makes c.
Status<> make_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), PRIVATE_FOLDER) == 0) {
    // The umask may have taken bits off; it can only have taken, so set them again.
    ::chmod(folder.c_str(), PRIVATE_FOLDER);
    return {};
  }
  if (errno == EEXIST) return {};
  if (errno != ENOENT) return fail(folder + ": " + why(errno));
  const std::string parent = folder_of(folder);
  // The root and "." are their own parents here; without this stop the recursion would not end.
  if (parent == folder) return fail(folder + ": " + why(ENOENT));
  TRY(make_folder(parent));
  // EEXIST passes because the folder can appear in between: for "a/b/" the parent is "a/b", which
  // the recursive call has just made.
  if (::mkdir(folder.c_str(), PRIVATE_FOLDER) != 0 && errno != EEXIST) return fail(folder + ": " + why(errno));
  ::chmod(folder.c_str(), PRIVATE_FOLDER);
  return {};
}

Status<> write_new_store(const std::string& path) {
  // O_EXCL makes this fail when anything is already at the path, so an existing store is never
  // emptied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE);
  if (fd < 0) return fail("cannot make " + path + ": " + why(errno));
  ::fchmod(fd, PRIVATE_FILE);
  ::close(fd);
  return {};
}

Status<> copy_store(const std::string& from, const std::string& to) {
  // A journal left beside an older copy would be rolled into the new one.
  ::unlink((to + "-journal").c_str());
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("cannot read " + from + ": " + why(errno));
  auto bytes = read_all(in, std::size_t{1} << 30);
  ::close(in);
  if (!bytes) return fail("cannot read " + from + ": " + bytes.error());
  // Opened only after the read succeeded, so a failed read leaves an earlier copy's bytes alone.
  // The mode given here counts only for a new file, hence the fchmod.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE);
  if (out < 0) return fail("cannot make " + to + ": " + why(errno));
  ::fchmod(out, PRIVATE_FILE);
  auto written = write_all(out, *bytes);
  ::close(out);
  if (!written) return fail("cannot write " + to + ": " + written.error());
  return {};
}

}  // namespace

Status<> make_private_folder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(folder + ": " + why(errno));
    return make_folder(folder);
  }
  if (!S_ISDIR(st.st_mode)) return fail(folder + ": not a folder");
  if (st.st_uid != ::geteuid()) return fail(folder + ": owned by another user");
  if ((st.st_mode & OTHERS) != 0) {
    if (::chmod(folder.c_str(), PRIVATE_FOLDER) != 0) return fail(folder + ": cannot be made private: " + why(errno));
    // Left by a build that made it open to others: what is inside may be too.
    ::nftw(folder.c_str(), tighten_entry, 16, FTW_PHYS);
  }
  return {};
}

CookieStorePlan plan_cookie_store(const CookieStoreFacts& facts, std::string_view path) {
  const std::string store = "the cookie store " + std::string(path);
  const std::string for_the_run = ": sign-ins last until the app quits";
  if (!facts.exists) {
    if (facts.write_error != 0)
      return {CookieStoreUse::MemoryOnly, {}, store + " cannot be made (" + why(facts.write_error) + ")" + for_the_run};
    return {CookieStoreUse::Create, {}, {}};
  }
  // Must come before the `regular` test: when stat itself failed, `regular` is still false and the
  // warning would say the path is not a file.
  if (facts.read_error != 0)
    return {CookieStoreUse::MemoryOnly, {},
            store + " cannot be read (" + why(facts.read_error) + "): no saved sign-in" + for_the_run};
  if (!facts.regular) return {CookieStoreUse::MemoryOnly, {}, store + " is not a file" + for_the_run};
  if (!facts.database) {
    if (facts.write_error != 0)
      return {CookieStoreUse::MemoryOnly, {},
              store + " is not a database and cannot be moved aside (" + why(facts.write_error) + ")" + for_the_run};
    const std::string aside = std::string(path) + ".corrupt";
    return {CookieStoreUse::MoveAsideAndCreate, aside,
            store + " is not a database: kept as " + aside + ", no saved sign-in, a new store is started"};
  }
  if (facts.write_error != 0)
    return {CookieStoreUse::UseCopy, {},
            store + " cannot be written (" + why(facts.write_error) + "): saved sign-ins are read, new ones last until the app quits"};
  return {CookieStoreUse::Use, {}, {}};
}

CookieStoreFacts look_at_cookie_store(const std::string& path) {
  CookieStoreFacts facts;
  const std::string folder = folder_of(path);
  // Reads `exists` by reference, so that must be set before the call: for a missing store only the
  // folder and its disk are asked.
  auto write_error = [&]() -> int {
    if (facts.exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    // Writes also make a journal beside the store.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) == 0 && disk.f_bavail == 0) return ENOSPC;
    return 0;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      facts.write_error = write_error();
      return facts;
    }
    // A failure other than ENOENT may hide a real store, so it counts as existing and the plan
    // does not create one over it.
    facts.exists = true;
    facts.read_error = errno;
    return facts;
  }
  facts.exists = true;
  facts.regular = S_ISREG(st.st_mode);
  if (!facts.regular) return facts;
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    facts.read_error = errno;
    return facts;
  }
  static constexpr char HEADER[] = "SQLite format 3";  // and its NUL: 16 bytes
  char head[sizeof HEADER] = {};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof head)) {
    const ssize_t n = ::read(fd, head + got, sizeof head - static_cast<std::size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      facts.read_error = errno;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  if (facts.read_error != 0) return facts;
  // An empty file passes as a database not yet written to; one of 1 to 15 bytes does not, whatever
  // it holds.
  facts.database = got == 0 || (got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, HEADER, sizeof head) == 0);
  facts.write_error = write_error();
  return facts;
}

Result<std::string> prepare_cookie_store(const CookieStorePlan& plan, const std::string& path,
                                         const std::string& copy) {
  switch (plan.use) {
    case CookieStoreUse::Use:
      return path;
    case CookieStoreUse::MoveAsideAndCreate:
      // Frees the path, which the O_EXCL open in write_new_store needs; an earlier file at `aside`
      // is replaced.
      if (::rename(path.c_str(), plan.aside.c_str()) != 0)
        return fail("cannot move " + path + " to " + plan.aside + ": " + why(errno));
      [[fallthrough]];
    case CookieStoreUse::Create:
      TRY(write_new_store(path));
      return path;
    case CookieStoreUse::UseCopy:
      TRY(copy_store(path, copy));
      return copy;
    case CookieStoreUse::MemoryOnly:
      break;
  }
  return fail(std::string("no store to hand over"));
}

}  // namespace vantel
