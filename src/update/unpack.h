#pragma once
// What an update archive may unpack to, checked twice: the archive's listing
// before the unpacker runs (so that nothing it is told to do can land outside
// its folder, or fill the disk), and the unpacked tree after it (without
// following links), so that what the codesign check and the swap see is a
// plain tree of the archive's own.
//
// The unpacker (`ditto`) is trusted only to do what the archive says; these
// checks decide whether the archive may say it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantel::update {

// The most an archive may unpack to. A bundle of this shell is a few tens of
// megabytes; a gigabyte leaves room for any release while a hostile archive of
// a few megabytes (deflate shrinks zeros a thousandfold) cannot fill the disk.
inline constexpr std::uint64_t UNPACK_SIZE_LIMIT = std::uint64_t{1} << 30;
// The most entries (files, folders and links) an archive may hold. A bundle
// holds a few hundred; this keeps a listing of empty files from eating the
// disk's inodes, and the listing's memory small.
inline constexpr std::size_t UNPACK_ENTRY_LIMIT = 20'000;
// The longest entry name and link target: the longest path macOS accepts.
inline constexpr std::size_t UNPACK_NAME_LIMIT = 1024;
// The largest central directory read: the entry limit with every name at its
// longest fits, with room for extra fields.
inline constexpr std::size_t UNPACK_LISTING_LIMIT = 32u << 20;

enum class EntryKind { File, Directory, Link, Other };

// One entry of an archive's listing: its name as stored ("/"-separated, a
// folder's with a trailing "/"), its kind, its unpacked size, and for a link
// the target it holds.
struct ArchiveEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::string link_target;
  bool operator==(const ArchiveEntry&) const = default;
};

// A name that stays inside the folder it is unpacked into: not empty, not
// absolute, no NUL or backslash, no empty, "." or ".." piece (a folder's one
// trailing "/" aside), at most UNPACK_NAME_LIMIT bytes.
bool safe_entry_name(std::string_view name);

// Whether a link at `link_name` (a safe name) holding `target` stays inside the
// top-level folder it lies in, whatever the other links in the tree lead to and
// however the file system folds letter case: the target is relative, some ".."
// pieces followed by more plain pieces than there are ".." ones (so it never
// leads above its own level), and climbs no higher than the top-level folder.
// A link at the top level is never inside one, so it is refused.
bool link_stays_inside(std::string_view link_name, std::string_view target);

// The listing rule: every name safe, only files, folders and links, every
// link inside (as above), at most UNPACK_ENTRY_LIMIT entries and
// UNPACK_SIZE_LIMIT bytes in all. The first fault's text, or success.
Status<> check_listing(const std::vector<ArchiveEntry>& entries);

// Reads the ZIP archive's listing without unpacking anything, and checks that
// the archive is one any unpacker reads the same way: one central directory
// at the end, no ZIP64 or encryption, each local header naming what the
// directory names, the entries lying one after the other with nothing hidden
// between, and each entry's content inflating to exactly its listed size and
// CRC-32. Then the listing rule. Reads through one small buffer at a time.
Status<> inspect_archive(const std::filesystem::path& archive);

// The bytes the inspection reads: the archive's length, and a piece of it.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes from `offset` (within size()) into `out`, or a failure.
  virtual Status<> read(std::uint64_t offset, std::size_t length, char* out) const = 0;
};
// The same inspection of any bytes (the file's, or a test's in memory).
Status<> inspect_archive(const ArchiveBytes& archive);

// After the unpack: walks `root` without following links and applies the
// same rules to what is really there (names aside: the walk sees only what
// lies inside): only files, folders and links that stay inside, within the
// entry and size limits.
Status<> check_unpacked_tree(const std::filesystem::path& root);

}  // namespace vantel::update
