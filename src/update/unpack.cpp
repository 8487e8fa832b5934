/*
 * Checks an update archive before it is unpacked, and the folder tree after. inspect_archive
 * accepts a narrow form of ZIP: it reads the end record, then the central directory, then compares
 * each local header with it, so that different unpackers see the same entries. Link targets are
 * read next, check_listing applies the limits and path rules, and only then are the other contents
 * inflated, without being written anywhere. check_unpacked_tree repeats the link, count and size
 * rules on what lies on disk. The first broken rule ends a check with its reason.
 */
#include "update/unpack.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "common/text.h"
#include "update/tools.h"

namespace vantel::update {

namespace fs = std::filesystem;

namespace {

const std::string REACHES_OUTSIDE = "archive reaches outside its folder: ";

std::string too_many_text() {
  return "archive holds more than " + std::to_string(UNPACK_ENTRY_LIMIT) + " entries";
}
std::string too_large_text() {
  return "archive unpacks to more than " + std::to_string(UNPACK_SIZE_LIMIT) + " bytes";
}
std::string special_text(std::string_view name) {
  return "archive holds something other than files, folders and links: " + vantel::quoted(name);
}
std::string link_text(std::string_view name, std::string_view target) {
  return REACHES_OUTSIDE + vantel::quoted(name) + " -> " + vantel::quoted(target);
}
std::string unreadable(const std::string& what) { return "archive unreadable: " + what; }

// The pieces of a "/"-separated text, empty ones included.
std::vector<std::string_view> pieces(std::string_view text) {
  // The result is never empty: "" gives one empty piece, and "a//b/" gives "a", "", "b" and "".
  // The views point into the given text, which must outlive them.
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = text.find('/');
    out.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    text.remove_prefix(slash + 1);
  }
}

bool plain_piece(std::string_view piece) { return !piece.empty() && piece != "." && piece != ".."; }

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.size() > UNPACK_NAME_LIMIT) return false;
  // A reader that uses C strings would end the name at a NUL, and one that takes a backslash for a
  // separator would see other folders than the checks below.
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  // One slash at the end marks a folder and is allowed. "a/" leaves the piece "a", while "a//"
  // still holds an empty piece and is refused.
  if (name.back() == '/') name.remove_suffix(1);
  const auto all = pieces(name);
  return std::all_of(all.begin(), all.end(), plain_piece);
}

bool link_stays_inside(std::string_view link_name, std::string_view target) {
  // safe_entry_name accepts a folder's closing slash, which a link must not have. It also refuses
  // the empty name, so back() has a character to read.
  if (!safe_entry_name(link_name) || link_name.back() == '/') return false;
  if (target.empty() || target.size() > UNPACK_NAME_LIMIT || target.front() == '/') return false;
  if (target.find('\0') != std::string_view::npos || target.find('\\') != std::string_view::npos) return false;
  // Why "more plain pieces than ups": then no link leads above its own level,
  // so a path through any number of links never lies higher than its own
  // pieces say, even where the file system takes "a" and "A" (or two Unicode
  // spellings) for one name and so puts an entry under another entry's link.
  // Each link's ups then always end inside its top-level folder.
  const std::size_t folders_above = pieces(link_name).size() - 1;
  std::size_t ups = 0;
  std::size_t downs = 0;
  for (const auto piece : pieces(target)) {
    if (piece == "..") {
      // Ups may stand only at the front. In "a/../b" the piece "a" could itself be a link, and
      // ".." would then lead out of wherever that link points.
      if (downs > 0) return false;
      ++ups;
    } else if (plain_piece(piece)) {
      ++downs;
    } else {
      return false;
    }
  }
  // For the link "A.app/F/V/Current" there are three folders above. "../B/C" has one up and two
  // downs and passes; "../B" has one of each and is refused. A link at the top level has no folder
  // above it and is refused whatever its target.
  return ups < folders_above && downs > ups;
}

Status<> check_listing(const std::vector<ArchiveEntry>& entries) {
  if (entries.size() > UNPACK_ENTRY_LIMIT) return fail(too_many_text());
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (!safe_entry_name(entry.name)) return fail(REACHES_OUTSIDE + vantel::quoted(entry.name));
    if (entry.kind == EntryKind::Other) return fail(special_text(entry.name));
    if (entry.kind == EntryKind::Link && !link_stays_inside(entry.name, entry.link_target))
      return fail(link_text(entry.name, entry.link_target));
    // total never exceeds the limit, so the subtraction cannot wrap, whereas adding a huge listed
    // size to total first could.
    if (entry.size > UNPACK_SIZE_LIMIT - total) return fail(too_large_text());
    total += entry.size;
  }
  return {};
}

namespace {

std::uint16_t u16(const char* p) {
  // The bytes are read as unsigned, since a plain char of 0x80 or more could be negative and would
  // spoil the higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
  // ZIP numbers are little-endian, and assembling them byte by byte works at any alignment. The
  // bytes 50 4b 03 04 give 0x04034b50, the local header's signature.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
// These are the fixed parts of the records; a header's name, extra fields and comment follow its
// fixed part and are measured separately.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr std::uint16_t FLAG_MASKED_HEADER = 0x2000;
constexpr std::size_t READ_BUFFER = 64 * 1024;

// The archive file, read at offsets.
class ArchiveFile : public ArchiveBytes {
 public:
  ArchiveFile() = default;
  // The object owns its descriptor and closes it at the end; a copy would close the same one
  // twice.
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status<> open(const fs::path& path) {
    path_ = path;
    // A symbolic link as the last part of the path is refused, and the descriptor is not passed on
    // to programs started meanwhile. When fstat fails, the destructor still closes it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    if (fd_ < 0 || fstat(fd_, &info) != 0) return fail("cannot read " + path.string() + ": " + errno_text(errno));
    // The size is taken once and is what read_at measures against. A file that shrinks later makes
    // read meet its end early and fail there.
    size_ = static_cast<std::uint64_t>(info.st_size);
    return {};
  }
  std::uint64_t size() const override { return size_; }
  Status<> read(std::uint64_t offset, std::size_t length, char* out) const override {
    while (length > 0) {
      // pread takes its own offset and leaves the file position alone. It may give fewer bytes
      // than asked for, so the loop goes on until length is used up.
      const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("cannot read " + path_.string() + ": " + errno_text(errno));
      if (n == 0) return fail(unreadable("cut short"));
      out += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A piece of the archive; one that reaches past its end fails.
Status<> read_at(const ArchiveBytes& file, std::uint64_t offset, std::size_t length, char* out) {
  // Comparing in two steps avoids offset + length, which could wrap. With a size of 100 and an
  // offset of 90, a length of 20 exceeds the 10 bytes left and fails.
  if (offset > file.size() || length > file.size() - offset) return fail(unreadable("cut short"));
  return file.read(offset, length, out);
}
Result<std::string> read_at(const ArchiveBytes& file, std::uint64_t offset, std::size_t length) {
  // The bounds come before the allocation, so a length taken from a header cannot ask for more
  // memory than the archive has bytes.
  if (offset > file.size() || length > file.size() - offset) return fail(unreadable("cut short"));
  std::string out(length, '\0');
  TRY(file.read(offset, length, out.data()));
  return out;
}

// One entry as the central directory lists it.
struct Record {
  ArchiveEntry entry;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packed_size = 0;
  // This is the directory's claim, not relied on until read_local_headers has found the entry's
  // local header there.
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;  // known once the local header is read
};

// The kind an unpacker that honours Unix modes gives the entry. The mode is
// read whichever system the archive claims to come from: an unpacker may.
EntryKind kind_of(std::uint32_t external, std::string_view name) {
  // The upper half of the external attributes holds the Unix mode, and 0170000 masks its file
  // type. A mode of 0120777 gives a link; a type of 0 means that no mode was stored, and the name
  // decides.
  const std::uint32_t type = (external >> 16) & 0170000;
  const bool folder_name = name.ends_with('/');
  // A link whose name ends in a slash contradicts itself, and unpackers could read it either way,
  // so it becomes Other, which check_listing refuses.
  if (type == 0120000) return folder_name ? EntryKind::Other : EntryKind::Link;
  if (type != 0 && type != 0100000 && type != 0040000) return EntryKind::Other;
  return folder_name || type == 0040000 ? EntryKind::Directory : EntryKind::File;
}

// Extra fields that would give an unpacker other sizes (ZIP64) or another name
// (Info-ZIP's Unicode path) than the ones checked here are refused.
Status<> check_extra(std::string_view extra, std::string_view name) {
  while (extra.size() >= 4) {
    const std::uint16_t id = u16(extra.data());
    const std::uint16_t length = u16(extra.data() + 2);
    // Each field is a two-byte id, a two-byte length and that many bytes. The length is checked
    // against what remains after those four, so remove_prefix below stays within the text.
    if (length > extra.size() - 4) return fail(unreadable("bad extra field of " + vantel::quoted(name)));
    if (id == 0x0001) return fail(unreadable("ZIP64 entry " + vantel::quoted(name)));
    if (id == 0x7075) return fail(unreadable("second name for " + vantel::quoted(name)));
    extra.remove_prefix(4 + length);
  }
  return {};
}

struct StreamEnd {
  // The z_stream itself lives on the stack; this releases only what zlib allocated for it.
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// Inflates (or copies) the entry's content through one buffer and checks it
// against the listing: exactly the listed size from exactly the packed size,
// with the listed CRC-32. Keeps the first `keep_limit` bytes in `keep`.
Status<> check_content(const ArchiveBytes& file, const Record& r, std::string* keep = nullptr,
                       std::size_t keep_limit = 0) {
  const auto wrong = [&] { return fail(unreadable(vantel::quoted(r.entry.name) + " does not hold what the listing says")); };
  std::vector<char> in(READ_BUFFER);
  std::vector<char> out(READ_BUFFER);
  std::uint64_t packed_left = r.packed_size;
  std::uint64_t offset = r.data_offset;
  std::uint64_t produced = 0;
  uLong crc = crc32(0, Z_NULL, 0);
  // Stored and inflated bytes both pass through here, so the checksum, the count and the kept
  // beginning follow the same rules for either method.
  const auto take = [&](const char* data, std::size_t n) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    produced += n;
    if (keep && keep->size() < keep_limit) keep->append(data, std::min(n, keep_limit - keep->size()));
  };

  if (r.method == 0) {
    // Stored content is its own packed form, so two different sizes cannot both be true.
    if (r.packed_size != r.entry.size) return wrong();
    while (packed_left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(packed_left, in.size()));
      TRY(read_at(file, offset, n, in.data()));
      take(in.data(), n);
      offset += n;
      packed_left -= n;
    }
  } else {
    z_stream z{};
    // Negative window bits select raw deflate, without zlib's header and trailer, which is how ZIP
    // holds its entries.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start inflating");
    // From here every return, those inside TRY included, ends the inflate stream.
    std::unique_ptr<z_stream, StreamEnd> stream(&z);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // With nothing left to read, inflate still gives out what it holds, and
      // fails (no progress) when the stream goes on past its packed size.
      if (z.avail_in == 0 && packed_left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(packed_left, in.size()));
        TRY(read_at(file, offset, n, in.data()));
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
        offset += n;
        packed_left -= n;
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return wrong();
      const std::size_t n = out.size() - z.avail_out;
      // produced never passes the listed size, so the subtraction cannot wrap. For a listed size
      // of 100000, a first round of 65536 bytes leaves 34464; one byte more fails before it is
      // counted or kept.
      if (n > r.entry.size - produced) return wrong();  // more than listed: stop at once
      take(out.data(), n);
    }
    // The stream may end before the listed packed size is used up; the bytes behind it would go
    // unchecked, so the entry is refused.
    if (z.avail_in != 0 || packed_left != 0) return wrong();  // packed bytes after the stream's end
  }
  if (produced != r.entry.size || crc != r.crc) return wrong();
  return {};
}

struct EndRecord {
  std::uint64_t offset = 0;
  std::uint16_t count = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
};

// The end record must be the file's last 22 bytes, with no comment: readers
// differ in how they search for it behind a comment (one that holds another
// record's signature could give two readers two directories).
Result<EndRecord> read_end_record(const ArchiveBytes& file) {
  if (file.size() < END_SIZE) return fail(unreadable("no end of central directory"));
  TRY_ASSIGN(const std::string tail, read_at(file, file.size() - END_SIZE, END_SIZE));
  const char* e = tail.data();
  // The last two bytes of the record give the comment's length, which has to be 0 for the record
  // to end where the file ends.
  if (u32(e) != END_SIGNATURE || u16(e + 20) != 0) return fail(unreadable("no end of central directory"));
  EndRecord end;
  end.offset = file.size() - END_SIZE;
  end.count = u16(e + 10);
  end.directory_size = u32(e + 12);
  end.directory_offset = u32(e + 16);
  // The record names its own disk, the directory's disk and the number of entries on this disk. An
  // archive in one piece has 0, 0 and the full count.
  if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != end.count) return fail(unreadable("spread over disks"));
  // A field with all bits set means that the real value stands in a ZIP64 record, which is not
  // read here.
  if (end.count == 0xFFFF || end.directory_size == 0xFFFFFFFF || end.directory_offset == 0xFFFFFFFF)
    return fail(unreadable("ZIP64"));
  // The ZIP64 locator is 20 bytes long and stands right in front of the end record. It is refused
  // even when no field above points to it, because another reader might follow it.
  if (end.offset >= 20) {
    TRY_ASSIGN(const std::string before, read_at(file, end.offset - 20, 4));
    if (u32(before.data()) == ZIP64_LOCATOR_SIGNATURE) return fail(unreadable("ZIP64"));
  }
  if (end.count > UNPACK_ENTRY_LIMIT) return fail(too_many_text());
  // The directory has to touch the end record: at offset 1000 with 200 bytes, the record must
  // start at 1200. The sum is made in 64 bits because two 32-bit values could wrap.
  if (std::uint64_t{end.directory_offset} + end.directory_size != end.offset)
    return fail(unreadable("central directory not where the end record says"));
  // The size is bounded before read_directory loads the whole directory into memory.
  if (end.directory_size > UNPACK_LISTING_LIMIT) return fail(unreadable("central directory too large"));
  return end;
}

Result<std::vector<Record>> read_directory(const ArchiveBytes& file, const EndRecord& end) {
  TRY_ASSIGN(const std::string dir, read_at(file, end.directory_offset, end.directory_size));
  std::vector<Record> records;
  records.reserve(end.count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < end.count; ++i) {
    // at never passes the directory's size, so the subtraction cannot wrap, and the whole fixed
    // part is known to be there before its fields are read.
    if (dir.size() - at < CENTRAL_SIZE || u32(dir.data() + at) != CENTRAL_SIGNATURE)
      return fail(unreadable("central directory holds fewer entries than the end record says"));
    const char* h = dir.data() + at;
    const std::size_t name_length = u16(h + 28);
    const std::size_t extra_length = u16(h + 30);
    const std::size_t comment_length = u16(h + 32);
    // The three lengths move at on to the next entry; checking their sum first keeps the name, the
    // extra fields and that step inside the directory.
    if (dir.size() - at - CENTRAL_SIZE < name_length + extra_length + comment_length)
      return fail(unreadable("central directory cut short"));
    Record r;
    r.entry.name = dir.substr(at + CENTRAL_SIZE, name_length);
    r.flags = u16(h + 8);
    r.method = u16(h + 10);
    r.crc = u32(h + 16);
    r.packed_size = u32(h + 20);
    r.entry.size = u32(h + 24);
    r.entry.kind = kind_of(u32(h + 38), r.entry.name);
    r.header_offset = u32(h + 42);
    TRY(check_extra(std::string_view(dir).substr(at + CENTRAL_SIZE + name_length, extra_length), r.entry.name));
    if (u16(h + 34) != 0) return fail(unreadable("spread over disks"));
    if (r.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION | FLAG_MASKED_HEADER))
      return fail(unreadable("encrypted entry " + vantel::quoted(r.entry.name)));
    if (r.method != 0 && r.method != 8)
      return fail(unreadable("compression method " + std::to_string(r.method) + " in " + vantel::quoted(r.entry.name)));
    records.push_back(std::move(r));
    at += CENTRAL_SIZE + name_length + extra_length + comment_length;
  }
  // Bytes left after the counted entries could be a further entry for a reader that goes by the
  // directory's size instead of the count.
  if (at != dir.size()) return fail(unreadable("central directory holds more than its entries"));
  return records;
}

// Each local header must agree with the directory, and the entries must lie
// one after the other from the first byte to the directory: an unpacker that
// reads the local headers in order finds the same entries, and no other.
Status<> read_local_headers(const ArchiveBytes& file, const EndRecord& end, std::vector<Record>& records) {
  // Indexes are sorted, not the records, so the records keep the directory's order, which need not
  // be the order in the file.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return records[a].header_offset < records[b].header_offset; });
  const std::string not_in_line = unreadable("entries do not lie one after the other");
  std::uint64_t next = 0;
  for (const std::size_t i : order) {
    Record& r = records[i];
    // The first entry must start at 0. With a 30-byte header, a name of 5 bytes, no extra field
    // and 10 packed bytes, its data starts at 35 and the next entry at 45. Gaps, overlaps and two
    // records for one header all fail here.
    if (r.header_offset != next) return fail(not_in_line);
    TRY_ASSIGN(const std::string h, read_at(file, r.header_offset, LOCAL_SIZE));
    if (u32(h.data()) != LOCAL_SIGNATURE) return fail(not_in_line);
    const std::size_t name_length = u16(h.data() + 26);
    const std::size_t extra_length = u16(h.data() + 28);
    TRY_ASSIGN(const std::string name_and_extra, read_at(file, r.header_offset + LOCAL_SIZE, name_length + extra_length));
    const std::string_view local_name = std::string_view(name_and_extra).substr(0, name_length);
    // The name, the flags and the method decide how an unpacker reads the entry, so none of them
    // may differ between the two headers.
    if (local_name != r.entry.name || u16(h.data() + 6) != r.flags || u16(h.data() + 8) != r.method)
      return fail(unreadable("local header differs from the listing for " + vantel::quoted(r.entry.name)));
    // The local extra fields may differ from the directory's, so they are checked in their own
    // right.
    TRY(check_extra(std::string_view(name_and_extra).substr(name_length), r.entry.name));
    const std::uint32_t crc = u32(h.data() + 14);
    const std::uint32_t packed = u32(h.data() + 18);
    const std::uint32_t size = u32(h.data() + 22);
    const bool same = crc == r.crc && packed == r.packed_size && size == r.entry.size;
    // A writer that did not know the sizes in advance leaves all three fields at 0 and gives them
    // behind the content. A mix of zeros and values is refused.
    const bool deferred = (r.flags & FLAG_DESCRIPTOR) && crc == 0 && packed == 0 && size == 0;
    if (!same && !deferred) return fail(unreadable("local header differs from the listing for " + vantel::quoted(r.entry.name)));
    r.data_offset = r.header_offset + LOCAL_SIZE + name_length + extra_length;
    next = r.data_offset + r.packed_size;
    if (r.flags & FLAG_DESCRIPTOR) {
      // crc, packed size, size; with or without a signature in front
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(16, end.offset - std::min(next, end.offset)));
      TRY_ASSIGN(const std::string d, read_at(file, next, room));
      const bool signed_descriptor = room >= 16 && u32(d.data()) == DESCRIPTOR_SIGNATURE;
      // With its signature the descriptor takes 16 bytes and its values start at 4; without it, 12
      // bytes starting at 0.
      const std::size_t length = signed_descriptor ? 16 : 12;
      if (room < length) return fail(not_in_line);
      const char* v = d.data() + (signed_descriptor ? 4 : 0);
      if (u32(v) != r.crc || u32(v + 4) != r.packed_size || u32(v + 8) != r.entry.size)
        return fail(unreadable("data descriptor differs from the listing for " + vantel::quoted(r.entry.name)));
      next += length;
    }
  }
  // The last entry must end exactly where the directory starts, so no unlisted bytes lie between
  // them.
  if (next != end.directory_offset) return fail(not_in_line);
  return {};
}

}  // namespace

Status<> inspect_archive(const fs::path& archive) {
  ArchiveFile file;
  TRY(file.open(archive));
  return inspect_archive(file);
}

Status<> inspect_archive(const ArchiveBytes& file) {
  // Each step relies on the one before: the end record bounds the directory, the directory gives
  // the records, and the local headers set the data_offset that check_content reads from.
  TRY_ASSIGN(const EndRecord end, read_end_record(file));
  TRY_ASSIGN(std::vector<Record> records, read_directory(file, end));
  TRY(read_local_headers(file, end, records));

  std::vector<ArchiveEntry> entries;
  entries.reserve(records.size());
  for (const auto& r : records) {
    ArchiveEntry entry = r.entry;
    if (entry.kind == EntryKind::Link) {
      // A link's content is its target. Its listed size is bounded before any of it is read, since
      // check_listing has not run yet at this point.
      if (entry.size > UNPACK_NAME_LIMIT) return fail(unreadable("link target too long in " + vantel::quoted(entry.name)));
      TRY(check_content(file, r, &entry.link_target, UNPACK_NAME_LIMIT));
    }
    entries.push_back(std::move(entry));
  }
  // Until now link_target was empty; check_listing needs it filled to judge where each link leads.
  TRY(check_listing(entries));
  // Only now, with the sizes known to be within bounds, is every content inflated.
  for (const auto& r : records)
    if (r.entry.kind != EntryKind::Link) TRY(check_content(file, r));
  return {};
}

Status<> check_unpacked_tree(const fs::path& root) {
  std::error_code ec;
  std::size_t count = 0;
  std::uint64_t total = 0;
  // The iterator does not descend into links to folders.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    // Folders and links count as entries here too, but only regular files add to the total size.
    if (++count > UNPACK_ENTRY_LIMIT) return fail(too_many_text());
    struct stat info;
    // lstat describes a link itself instead of what it points to, so each link reaches the check
    // of its target.
    if (lstat(path.c_str(), &info) != 0) return fail("cannot read " + path.string() + ": " + errno_text(errno));
    // link_stays_inside counts the folders above the link, so the name must be relative to root
    // and use "/" as its separator.
    const std::string name = path.lexically_relative(root).generic_string();
    if (S_ISLNK(info.st_mode)) {
      // The target is read as written and not resolved; the rule is about its text, and the target
      // need not exist.
      const std::string target = fs::read_symlink(path, ec).string();
      if (ec) return fail("cannot read " + path.string() + ": " + ec.message());
      if (!link_stays_inside(name, target)) return fail(link_text(name, target));
    } else if (S_ISREG(info.st_mode)) {
      const auto size = static_cast<std::uint64_t>(info.st_size);
      // As in check_listing, subtracting from the limit keeps the sum from wrapping.
      if (size > UNPACK_SIZE_LIMIT - total) return fail(too_large_text());
      total += size;
    } else if (!S_ISDIR(info.st_mode)) {
      return fail(special_text(name));
    }
  }
  // A failed step also ends the loop, as does a root that cannot be opened; without this check
  // either would look like a finished walk.
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  return {};
}

}  // namespace vantel::update
