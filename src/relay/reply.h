#pragma once
// Where an SMTP or IMAP reply ends, over any stream of bytes. The reader keeps
// what arrived and was not taken yet, and asks its source for more only when
// the buffered bytes do not finish the line or literal it is reading. Nothing
// here touches a socket or TLS: the session is one source; the tests and the
// fuzz targets feed bytes of their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay.h"

namespace vantel::relay {

// Where the reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Appends what one read brings to `buf` (nothing at all is fine, e.g. after
  // an interrupted read); fails when no more bytes will come in time.
  virtual Status<RelayFailure> fill(std::string& buf) = 0;
};

class ReplyReader {
 public:
  // `limit` bounds a reply, a line, and what arrives between two IMAP pieces.
  explicit ReplyReader(ByteSource& source, std::size_t limit = REPLY_LIMIT);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Bytes received and not yet taken.
  std::size_t buffered() const { return buf_.size() - head_; }

  // Drops whatever is buffered (what came in the clear before the handshake).
  void discard();

  // Takes one line (through its LF) off the buffer and appends it to `out`.
  Status<RelayFailure> read_line(std::string& out);

  // Appends one SMTP reply (all its lines) to `reply` and gives its code.
  Result<int, RelayFailure> read_smtp_reply(std::string& reply);

  struct LineSpan {
    std::size_t offset;
    std::size_t length;
  };
  // Appends one IMAP response line and the literals it announces to `acc`,
  // and tells where in `acc` its first line lies.
  Result<LineSpan, RelayFailure> read_imap_chunk(std::string& acc);

 private:
  void compact();
  Status<RelayFailure> fill();

  ByteSource& source_;
  std::size_t limit_;
  // Bytes received and not yet taken: buf_[head_..].
  std::string buf_;
  std::size_t head_ = 0;
};

// The length of the IMAP literal that a line (ending in LF) announces, if any.
std::optional<std::uint64_t> literal_length(std::string_view line);

// Whether a response line is the tagged response of `tag`, and whether it is OK.
enum class TaggedStatus { NotTagged, Ok, Refused };
TaggedStatus tagged_status(std::string_view line, std::string_view tag);

// The tag of an IMAP command: its text up to the first space.
std::string_view imap_tag(std::string_view command);

}  // namespace vantel::relay
