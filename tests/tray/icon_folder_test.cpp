/*
 * Checks how tray icon folders are named, judged private, swept and owned, using real files and
 * modes on disk. The fixture tests lay out their scenes under a fresh scratch root, while reading
 * the process id out of a name needs no disk and is a plain table. PREFIX ties them together: the
 * folders laid out by hand carry the names that the sweep and TrayIconFolder look for. Where a
 * TrayIconFolder lives in an inner block, the block's end runs its destructor, and the clean-up is
 * checked just after. Checks that need another user's folder run only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tray/icon_folder.h"

using namespace vantel;
namespace fs = std::filesystem;

namespace {

const std::string PREFIX = icon_folder_prefix("io.test.App");

// A process id no process can have: above the kernel's largest.
long dead_pid() {
  // Stands when the file cannot be opened, since reading from a stream that failed to open leaves
  // max alone.
  long max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max + 1;
}

// Gives 0 when stat fails, so a missing folder cannot pass for 0700. The mask keeps the setuid,
// setgid and sticky bits too, so a match with 0700 also means those are clear.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary stream closes at the end of the statement, so the file is on disk before the next
// line runs. The parent folder must already exist.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A scratch folder of the test's own, removed with everything in it.
class IconFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantel-icon-folder-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so root can be set only after it has
    // succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner full access again, as entries cannot be removed from a folder without write
    // and search rights.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
  }
  // The name may hold a slash, as in "run/...", because missing parents are made too. The mode is
  // set in a second step since the umask would cut bits from one given at creation.
  fs::path folder(const std::string& name, fs::perms perms = fs::perms::owner_all) {
    const fs::path path = root / name;
    fs::create_directories(path);
    fs::permissions(path, perms);
    return path;
  }
  fs::path root;
};

}  // namespace

TEST(IconFolderName, PidOfTheName) {
  struct Case {
    std::string name;
    std::optional<long> pid;
  };
  // The id is the digits right after the prefix, ended by the end of the name or a dash:
  // "123-Ab3xYz" gives 123, but "12x" gives nothing. Zero, a missing number and one too big for a
  // long give nothing either.
  const Case cases[] = {
      {PREFIX + "123", 123},
      {PREFIX + "123-Ab3xYz", 123},
      {PREFIX + "123-", 123},
      {PREFIX + "0", std::nullopt},
      {PREFIX + "-5", std::nullopt},
      {PREFIX + "12x", std::nullopt},
      {PREFIX + "x12", std::nullopt},
      {PREFIX, std::nullopt},
      {PREFIX + "99999999999999999999", std::nullopt},
      {"io.test.Other-tray-123", std::nullopt},
      {"io.test.App-tray123", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_folder_pid(c.name, PREFIX), c.pid) << c.name;
  EXPECT_EQ(PREFIX, "io.test.App-tray-");
}

TEST_F(IconFolderTest, PrivateFolders) {
  const fs::path mine = folder("mine");
  // Group access alone is enough to be refused; the next folder tries a single read bit for
  // others.
  const fs::path shared = folder("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path readable = folder("readable", fs::perms::owner_all | fs::perms::others_read);
  touch(root / "file");
  fs::create_directory_symlink(mine, root / "link");
  EXPECT_TRUE(is_private_folder(mine.string()));
  EXPECT_TRUE(is_private_folder((root / "link").string()));  // where it leads counts
  EXPECT_FALSE(is_private_folder(shared.string()));
  EXPECT_FALSE(is_private_folder(readable.string()));
  EXPECT_FALSE(is_private_folder((root / "file").string()));
  EXPECT_FALSE(is_private_folder((root / "missing").string()));
  EXPECT_FALSE(is_private_folder(""));
  // The same folder passed above by its absolute path, so it is the relative form that is refused.
  EXPECT_FALSE(is_private_folder(fs::relative(mine, fs::current_path()).string()));
  if (::getuid() == 0) {
    // As root the test can give a folder to someone else: that is not ours.
    const fs::path theirs = folder("theirs");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(is_private_folder(theirs.string()));
  }
}

TEST_F(IconFolderTest, SweepRemovesOnlyOurFoldersOfEndedProcesses) {
  const std::string dead = std::to_string(dead_pid());
  const fs::path stale = folder(PREFIX + dead);
  touch(stale / "icon-1.png");
  touch(stale / "icon-2.png");
  // The second form of name, with a suffix after the id, must be swept as well.
  const fs::path stale_tmp = folder(PREFIX + dead + "-Qw3rTy");
  touch(stale_tmp / "icon-9.png");
  // Something that is not an icon file of ours keeps the folder; the icons still go.
  const fs::path with_other = folder(PREFIX + dead + "-other");
  touch(with_other / "icon-3.png");
  touch(with_other / "notes.txt");
  // Has the right prefix and an icon inside, but its process, this one, is still running.
  const fs::path own = folder(PREFIX + std::to_string(::getpid()));
  touch(own / "icon-1.png");
  const fs::path alive = folder(PREFIX + "1");  // init never ends
  // Differs from a stale folder only in its prefix, so this one shows that a dead id is not
  // enough.
  const fs::path foreign = folder("io.test.Other-tray-" + dead);
  // A link with our name leads elsewhere: neither it nor what it leads to is touched.
  const fs::path target = folder("target");
  touch(target / "icon-1.png");
  fs::create_directory_symlink(target, root / (PREFIX + dead + "-link"));
  touch(root / (PREFIX + dead + "-file"));
  // Stays empty unless the test runs as root, which the checks below use to tell whether the
  // folder was made.
  fs::path theirs;
  if (::getuid() == 0) {
    theirs = folder(PREFIX + dead + "-theirs");
    touch(theirs / "icon-1.png");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }

  sweep_stale_icon_folders(root.string(), PREFIX);

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_tmp));
  EXPECT_TRUE(fs::exists(with_other / "notes.txt"));
  EXPECT_FALSE(fs::exists(with_other / "icon-3.png"));
  EXPECT_TRUE(fs::exists(own / "icon-1.png"));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_symlink(root / (PREFIX + dead + "-link")));
  EXPECT_TRUE(fs::exists(target / "icon-1.png"));
  EXPECT_TRUE(fs::is_regular_file(root / (PREFIX + dead + "-file")));
  if (!theirs.empty()) {
    EXPECT_TRUE(fs::exists(theirs / "icon-1.png"));
  }
  // A parent that cannot be read is no fault.
  sweep_stale_icon_folders((root / "missing").string(), PREFIX);
}

TEST_F(IconFolderTest, OwnFolderInThePrivateRuntimeFolder) {
  const fs::path runtime = folder("run");
  // Open to everyone with the sticky bit, as a system's temporary folder usually is.
  const fs::path tmp = folder("tmp", fs::perms::all | fs::perms::sticky_bit);
  const fs::path expected = runtime / (PREFIX + std::to_string(::getpid()));
  // An earlier process with the same id left its folder; a stale one of another is there too.
  fs::create_directory(expected);
  touch(expected / "icon-4.png");
  const fs::path stale = folder("run/" + PREFIX + std::to_string(dead_pid()));
  {
    // Making the object does all the work checked next: it takes over the folder left under its
    // own id, empties it, and sweeps the stale one beside it.
    TrayIconFolder icons(runtime.string(), tmp.string(), "io.test.App");
    ASSERT_EQ(icons.path(), expected.string());
    EXPECT_EQ(mode_of(expected), 0700u);
    EXPECT_TRUE(fs::is_empty(expected));
    EXPECT_FALSE(fs::exists(stale));
    // The private runtime folder was good enough, so nothing may be made in the fallback.
    EXPECT_TRUE(fs::is_empty(tmp));

    const std::string first = icons.next_name();
    const std::string second = icons.next_name();
    // Counting starts at 1 for each object, whatever the leftover icon-4.png was called.
    EXPECT_EQ(first, "icon-1");
    EXPECT_EQ(second, "icon-2");
    EXPECT_EQ(icons.file_of(second), (expected / "icon-2.png").string());
    touch(icons.file_of(first));
    touch(icons.file_of(second));
    // Only the first file goes here; the second is left for the destructor to remove along with
    // the folder.
    icons.drop(first);
    EXPECT_FALSE(fs::exists(icons.file_of(first)));
    EXPECT_TRUE(fs::exists(icons.file_of(second)));
  }
  EXPECT_FALSE(fs::exists(expected));  // gone with its icons
}

TEST_F(IconFolderTest, FreshFolderInTheTemporaryFolderWithoutAPrivateRuntimeFolder) {
  const fs::path shared = folder("shared-run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path tmp = folder("tmp", fs::perms::all | fs::perms::sticky_bit);
  const fs::path stale = folder("tmp/" + PREFIX + std::to_string(dead_pid()) + "-aaaaaa");
  // The folder's name must be the prefix, this process's id, a dash and six letters or digits;
  // regex_match demands that the whole name fits.
  const std::regex name(PREFIX + std::to_string(::getpid()) + "-[A-Za-z0-9]{6}");
  // Three reasons to fall back: no runtime folder named, one that others can read, and one that
  // does not exist.
  for (const std::string& runtime : {std::string(), shared.string(), (root / "missing").string()}) {
    SCOPED_TRACE(runtime);
    // Declared outside the block so that the path outlives the object and can be checked after its
    // destructor.
    std::string made;
    {
      TrayIconFolder icons(runtime, tmp.string(), "io.test.App");
      made = icons.path();
      ASSERT_EQ(fs::path(made).parent_path(), tmp);
      EXPECT_TRUE(std::regex_match(fs::path(made).filename().string(), name)) << made;
      EXPECT_EQ(mode_of(made), 0700u);
      EXPECT_FALSE(fs::exists(stale));
      if (runtime == shared.string()) {
        EXPECT_TRUE(fs::is_empty(shared));
      }
    }
    EXPECT_FALSE(fs::exists(made));
  }
  // Nowhere to make one: no folder, and the item goes without an icon file.
  TrayIconFolder none("", (root / "missing").string(), "io.test.App");
  EXPECT_EQ(none.path(), "");
  // Names are still handed out and dropped without a folder, so callers need no special case.
  none.drop(none.next_name());
}
