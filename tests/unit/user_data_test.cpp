/*
 * Checks how a cookie store is judged and opened, and how a data folder is made private to its
 * user. The store is handled in three steps: look_at_cookie_store gathers facts about a path,
 * plan_cookie_store turns them into a use and a warning, and prepare_cookie_store acts on the plan
 * and hands back the path to open. The first test feeds the planner facts built by hand, while the
 * later ones work on real files in a temporary folder. Their results depend on permission bits, so
 * they set modes explicitly and most fix the process's umask first.
 */
#include "main/user_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vantel;
namespace fs = std::filesystem;

namespace {

// A fresh folder for one test, removed with its contents when the object goes out of scope.
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
    // them.
    std::string name = (fs::temp_directory_path() / "vantel-user-data-XXXXXX").string();
    dir = ::mkdtemp(name.data());
  }
  ~Scratch() {
    // Passing an error_code makes a failed cleanup report here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
  }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission bits: a regular file's 0100600 becomes 0600. If the path is missing, the expectation
// fails and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void put(const std::string& path, const std::string& bytes, mode_t mode) {
  // The unnamed stream is closed at the end of this statement, so the bytes are written before the
  // mode changes. That order lets a file end up as 0444 or 0200, and chmod sets the mode exactly,
  // whatever the umask.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// A missing file also reads as an empty string, so a test that expects "" needs another check,
// such as mode_of, to show that the file exists.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The length is explicit because the text holds a NUL: 15 characters, the NUL, then 14 more make
// 30. Without it the string would stop at 15, short of SQLite's 16-byte header.
const std::string SQLITE_HEAD("SQLite format 3\0rest of a page", 30);

// The process's umask for the length of a test.
struct Umask {
  // The umask belongs to the whole process, so the former value is kept and put back even when an
  // ASSERT leaves the test early.
  mode_t old;
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
};

}  // namespace

TEST(CookieStorePlan, EachStateHasOneSoundUse) {
  const std::string path = "/home/u/.local/share/app/cookies.sqlite";
  struct Case {
    const char* what;
    CookieStoreFacts facts;
    CookieStoreUse use;
    const char* said;  // in the warning, or nullptr for none
  };
  // The same write error leads to different uses depending on what is there. With EROFS, a
  // database is used through a copy, but a missing store or garbage falls back to memory, since
  // nothing can be created or renamed. A read error outranks a write error: with both set, the
  // warning speaks of reading.
  const Case cases[] = {
      {"first start", {.exists = false}, CookieStoreUse::Create, nullptr},
      {"first start, folder read-only", {.exists = false, .write_error = EROFS}, CookieStoreUse::MemoryOnly,
       "cannot be made (Read-only file system)"},
      {"a store", {.exists = true, .regular = true, .database = true}, CookieStoreUse::Use, nullptr},
      {"unreadable", {.exists = true, .regular = true, .read_error = EACCES}, CookieStoreUse::MemoryOnly,
       "cannot be read (Permission denied): no saved sign-in"},
      {"unreadable and not writable", {.exists = true, .regular = true, .read_error = EACCES, .write_error = EACCES},
       CookieStoreUse::MemoryOnly, "cannot be read"},
      {"a folder in its place", {.exists = true, .regular = false}, CookieStoreUse::MemoryOnly, "is not a file"},
      {"garbage", {.exists = true, .regular = true, .database = false}, CookieStoreUse::MoveAsideAndCreate,
       "is not a database: kept as /home/u/.local/share/app/cookies.sqlite.corrupt"},
      {"garbage on a read-only disk", {.exists = true, .regular = true, .database = false, .write_error = EROFS},
       CookieStoreUse::MemoryOnly, "cannot be moved aside (Read-only file system)"},
      // A store that can be read is read, from a copy the engine can write to.
      {"read-only store", {.exists = true, .regular = true, .database = true, .write_error = EROFS},
       CookieStoreUse::UseCopy, "cannot be written (Read-only file system): saved sign-ins are read"},
      {"full disk", {.exists = true, .regular = true, .database = true, .write_error = ENOSPC}, CookieStoreUse::UseCopy,
       "cannot be written (No space left on device)"},
  };
  for (const auto& c : cases) {
    const CookieStorePlan plan = plan_cookie_store(c.facts, path);
    EXPECT_EQ(plan.use, c.use) << c.what;
    if (c.said == nullptr) {
      EXPECT_EQ(plan.warning, "") << c.what;
    } else {
      EXPECT_NE(plan.warning.find("the cookie store " + path), std::string::npos) << c.what << ": " << plan.warning;
      EXPECT_NE(plan.warning.find(c.said), std::string::npos) << c.what << ": " << plan.warning;
      // A warning has to stay on one line.
      EXPECT_EQ(plan.warning.find('\n'), std::string::npos) << c.what;
    }
    // The aside path is filled in exactly when the old file is to be moved, so an empty one means
    // that nothing gets renamed.
    EXPECT_EQ(plan.aside.empty(), c.use != CookieStoreUse::MoveAsideAndCreate) << c.what;
  }
}

TEST(CookieStoreFiles, WhatIsFoundIsHandedOverKeptOrMovedAside) {
  Scratch s;
  // Under 022 a file created with the usual 0666 would come out as 0644, so the 0600 expected
  // below cannot be owed to the umask.
  const Umask loose(022);
  struct Case {
    const char* what;
    const char* bytes;  // nullptr: no file
    std::size_t size;
    CookieStoreUse use;
  };
  const Case cases[] = {
      {"no store yet", nullptr, 0, CookieStoreUse::Create},
      {"an empty file is an empty database", "", 0, CookieStoreUse::Use},
      {"a database", SQLITE_HEAD.data(), SQLITE_HEAD.size(), CookieStoreUse::Use},
      {"garbage", "\x13\x37garbage bytes, longer than a header", 37, CookieStoreUse::MoveAsideAndCreate},
      {"shorter than the header", "SQLite", 6, CookieStoreUse::MoveAsideAndCreate},
  };
  for (const auto& c : cases) {
    // Since c is a reference into the array, the pointer difference is its index, giving store-0,
    // store-1 and so on. Iterating by value would break this. Separate names keep one case's files
    // out of the next.
    const std::string path = s / (std::string("store-") + std::to_string(&c - cases));
    const std::string before = c.bytes ? std::string(c.bytes, c.size) : std::string();
    if (c.bytes) put(path, before, 0644);
    const CookieStorePlan plan = plan_cookie_store(look_at_cookie_store(path), path);
    // Fatal, because the next step changes files according to this plan.
    ASSERT_EQ(plan.use, c.use) << c.what << ": " << plan.warning;
    auto handed = prepare_cookie_store(plan, path, s / "copy");
    ASSERT_TRUE(handed) << c.what << ": " << handed.error();
    EXPECT_EQ(*handed, path) << c.what;
    if (c.use == CookieStoreUse::Use) {
      EXPECT_EQ(bytes_of(path), before) << c.what;
    } else {
      // A new store, private whatever the umask; what was there kept byte for byte.
      EXPECT_EQ(bytes_of(path), "") << c.what;
      EXPECT_EQ(mode_of(path), 0600u) << c.what;
      if (c.use == CookieStoreUse::MoveAsideAndCreate) {
        EXPECT_EQ(bytes_of(plan.aside), before) << c.what;
      }
    }
  }
}

TEST(CookieStoreFiles, ACopyIsPrivateAndLeavesTheStoreAsItWas) {
  Scratch s;
  const Umask loose(022);
  const std::string store = s / "cookies.sqlite";
  // The source is read-only, yet the copy is expected at 0600: its mode must not be carried over,
  // or the copy could not be written either.
  put(store, SQLITE_HEAD, 0444);
  // What an older run's copy left: its bytes and a journal that would be rolled into the new copy.
  put(s / "copy", "old copy", 0644);
  put(s / "copy-journal", "old journal", 0644);
  // A plan made by hand goes straight to the copying step, without relying on how
  // look_at_cookie_store judges the 0444 file.
  auto handed = prepare_cookie_store({CookieStoreUse::UseCopy, {}, "read-only"}, store, s / "copy");
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, s / "copy");
  EXPECT_EQ(bytes_of(s / "copy"), SQLITE_HEAD);
  // The leftover copy was 0644, and opening an existing file does not apply a creation mode, so
  // overwriting it in place would not be enough to get 0600.
  EXPECT_EQ(mode_of(s / "copy"), 0600u);
  EXPECT_FALSE(fs::exists(s / "copy-journal"));
  EXPECT_EQ(bytes_of(store), SQLITE_HEAD);
  EXPECT_EQ(mode_of(store), 0444u);
}

TEST(CookieStoreFiles, AFolderThatCannotBeWrittenIsSeen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes past the modes";
  Scratch s;
  const std::string folder = s / "locked";
  // The folder starts out writable so that the files can be put in it, and drops to 0500
  // afterwards. Its remaining read and search bits still let the files inside be found.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  put(folder + "/cookies.sqlite", SQLITE_HEAD, 0600);
  put(folder + "/garbage", "not a database", 0600);
  put(folder + "/unreadable", SQLITE_HEAD, 0200);
  ::chmod(folder.c_str(), 0500);
  // The file itself is 0600 and writable; the error comes from the folder. SQLite creates its
  // journal beside the database, so write access to the file alone does not suffice.
  EXPECT_EQ(look_at_cookie_store(folder + "/cookies.sqlite").write_error, EACCES);
  // Moving garbage aside is a rename, which needs write permission on the folder, so memory is
  // what remains. The "g" merely stands in as the path for the plan.
  EXPECT_EQ(plan_cookie_store(look_at_cookie_store(folder + "/garbage"), "g").use, CookieStoreUse::MemoryOnly);
  // Mode 0200 lets the owner write but not read, which sets the read error apart from the folder's
  // write error.
  EXPECT_EQ(look_at_cookie_store(folder + "/unreadable").read_error, EACCES);
  EXPECT_EQ(look_at_cookie_store(folder + "/new").write_error, EACCES);
}

TEST(PrivateFolder, MadeOrTightenedToTheUserAlone) {
  Scratch s;
  // With 022 a plain mkdir of 0777 would give 0755, so 0700 on both new levels has to be set
  // deliberately.
  const Umask loose(022);
  // New: the folder and the parents it needed, 0700.
  const std::string fresh = s / "share/app";
  ASSERT_TRUE(make_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(s / "share"), 0700u);

  // An older build's folder, open to everyone, with files, a folder and a link to
  // something outside it.
  const std::string old = s / "old";
  ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((old + "/storage").c_str(), 0755), 0);
  put(old + "/storage/localstorage.sqlite3", "x", 0644);
  // Files lose their group and other bits and folders likewise, each keeping the owner's: 0664
  // becomes 0600, and 0755 becomes 0700.
  put(old + "/hsts-storage.sqlite", "x", 0664);
  put(s / "outside", "x", 0644);
  // chmod follows symbolic links, so tightening every entry by name would change the target
  // outside the folder.
  ASSERT_EQ(::symlink((s / "outside").c_str(), (old + "/link").c_str()), 0);
  ::chmod(old.c_str(), 0755);
  ASSERT_TRUE(make_private_folder(old));
  EXPECT_EQ(mode_of(old), 0700u);
  EXPECT_EQ(mode_of(old + "/storage"), 0700u);
  EXPECT_EQ(mode_of(old + "/storage/localstorage.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(old + "/hsts-storage.sqlite"), 0600u);
  EXPECT_EQ(mode_of(s / "outside"), 0644u);  // links are not followed

  // Already the user's alone, even with fewer rights: left as it is.
  const std::string kept = s / "kept";
  // 0500 has no group or other bits to take away, and the missing owner write bit must not be
  // added back.
  ASSERT_EQ(::mkdir(kept.c_str(), 0500), 0);
  ASSERT_TRUE(make_private_folder(kept));
  EXPECT_EQ(mode_of(kept), 0500u);

  // Something else in the folder's place.
  put(s / "file", "x", 0644);
  // A regular file in the way is reported through the result, which tests false.
  EXPECT_FALSE(make_private_folder(s / "file"));
}
