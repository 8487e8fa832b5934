// The reply reader over scripted byte streams: no socket, no TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "relay/reply.h"

namespace {

using vantel::relay::ByteSource;
using vantel::relay::RelayFailure;
using vantel::relay::ReplyReader;
using vantel::Status;

// Gives the stream `chunk` bytes a read, then fails as a silent peer does.
class Chunks final : public ByteSource {
 public:
  Chunks(std::string stream, std::size_t chunk) : stream_(std::move(stream)), chunk_(chunk) {}
  Status<RelayFailure> fill(std::string& buf) override {
    if (at_ == stream_.size()) return vantel::fail(RelayFailure::Timeout);
    const std::size_t n = std::min(chunk_, stream_.size() - at_);
    buf.append(stream_, at_, n);
    at_ += n;
    return {};
  }

 private:
  std::string stream_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

enum class Mode { Smtp, Imap };

// Reads replies (SMTP) or chunks (IMAP) until the reader fails; each as
// "<code> <reply>" or "<offset>+<length> <chunk>", and last the failure.
std::vector<std::string> read_all(Mode mode, const std::string& stream, std::size_t chunk, std::size_t limit) {
  Chunks source(stream, chunk);
  ReplyReader reader(source, limit);
  std::vector<std::string> got;
  for (;;) {
    std::string text;
    std::optional<RelayFailure> failed;
    if (mode == Mode::Smtp) {
      const auto code = reader.read_smtp_reply(text);
      if (code) got.push_back(std::to_string(*code) + " " + text);
      if (!code) failed = code.error();
    } else {
      const auto span = reader.read_imap_chunk(text);
      if (span) got.push_back(std::to_string(span->offset) + "+" + std::to_string(span->length) + " " + text);
      if (!span) failed = span.error();
    }
    if (failed) {
      got.push_back("failed " + std::string(failure_name(*failed)));
      return got;
    }
  }
}

TEST(RelayReplyReader, SameRepliesHoweverTheBytesArrive) {
  struct Case {
    Mode mode;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Mode::Smtp,
       "250-relay.example\r\n250-SIZE 1000\r\n250 8BITMIME\r\n354 go ahead\n+25 signed\r\n",
       {"250 250-relay.example\r\n250-SIZE 1000\r\n250 8BITMIME\r\n", "354 354 go ahead\n", "25 +25 signed\r\n",
        "failed timeout"}},
      {Mode::Smtp, "250-first\r\n25x\r\n", {"failed protocol"}},
      {Mode::Imap,
       "* 1 FETCH (BODY[] {12}\r\na1 OK fake\r\n)\r\n* 2 FETCH (A {3}\r\nx\ny B {2+}\r\n\r\n)\r\na1 OK done\r\n",
       {"0+24 * 1 FETCH (BODY[] {12}\r\na1 OK fake\r\n)\r\n", "0+18 * 2 FETCH (A {3}\r\nx\ny B {2+}\r\n\r\n)\r\n",
        "0+12 a1 OK done\r\n", "failed timeout"}},
      // The literal's bytes never come in full.
      {Mode::Imap, "* 3 FETCH (BODY[] {10}\r\nshort", {"failed timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(read_all(c.mode, c.stream, chunk, vantel::relay::REPLY_LIMIT), c.want);
    }
  }
}

TEST(RelayReplyReader, LimitBoundsRepliesAndAnnouncedLiterals) {
  struct Case {
    Mode mode;
    std::string stream;
    std::vector<std::string> want;
  };
  // A limit of 16 bytes, the stream arriving 4 bytes a read.
  const std::vector<Case> cases = {
      {Mode::Smtp, "250-abcdef\r\n250\n", {"250 250-abcdef\r\n250\n", "failed timeout"}},  // 16 bytes
      {Mode::Smtp, "250-abcdefg\r\n250\n", {"failed too_large"}},
      {Mode::Smtp, std::string(16, 'x'), {"failed timeout"}},  // no line end yet, but within the limit
      {Mode::Smtp, std::string(17, 'x'), {"failed too_large"}},
      {Mode::Imap, "* {8}\r\n12345678\n", {"0+7 * {8}\r\n12345678\n", "failed timeout"}},
      {Mode::Imap, "* {9}\r\n123456789\n", {"failed too_large"}},
      // Refused for what it announces: the stream holds no literal, so
      // waiting for one would have ended in a time-out instead.
      {Mode::Imap, "* {10}\r\n", {"failed too_large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(read_all(c.mode, c.stream, 4, 16), c.want);
  }
}

}  // namespace
