// The relay's reply reader, fed from a script instead of a socket. The input's
// first line says how to read the rest, e.g.
//   imap tag=a1 pieces=1 limit=4096 chunks=5,0,17
// (the mode smtp, imap or lines; the IMAP tag; how many further pieces a "+"
// continuation may ask for; the reader's limit; the sizes the stream arrives
// in, 0 being a read that brings nothing). The reader is driven the way the
// session drives it until it fails, and then
// - what it handed out, in order, plus what it still holds is exactly what it
//   was given, and that is the start of the stream: it never invents, drops or
//   reorders a byte, and never takes more than arrived;
// - each line ends at its first LF; an SMTP reply's lines carry its code and
//   the continuation marks; an IMAP chunk's span is its first line and its
//   literals are all there;
// - it gives up only when the stream has ended, a reply outgrew the limit, or
//   (SMTP) a line has no code.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "relay/reply.h"

using namespace vantel::relay;
using vantel::fail;
using vantel::Status;

namespace {

struct Script {
  enum class Mode { Lines, Smtp, Imap } mode = Mode::Lines;
  std::string tag = "a1";
  std::size_t pieces = 0;
  std::size_t limit = REPLY_LIMIT;
  std::vector<std::size_t> chunks;
  std::string_view stream;
};

std::size_t number(std::string_view text, std::size_t otherwise) {
  const auto v = vantel::parse_unsigned(text);
  return v ? static_cast<std::size_t>(std::min<std::uint64_t>(*v, REPLY_LIMIT)) : otherwise;
}

Script read_script(std::string_view input) {
  Script s;
  const std::size_t lf = input.find('\n');
  std::string_view head = input.substr(0, lf);
  s.stream = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  bool first = true;
  while (!head.empty()) {
    const std::size_t space = head.find(' ');
    const std::string_view word = head.substr(0, space);
    head = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
    if (first) {
      s.mode = word == "smtp" ? Script::Mode::Smtp : word == "imap" ? Script::Mode::Imap : Script::Mode::Lines;
      first = false;
    } else if (word.starts_with("tag=")) {
      s.tag = std::string(word.substr(4));
    } else if (word.starts_with("pieces=")) {
      s.pieces = number(word.substr(7), 0);
    } else if (word.starts_with("limit=")) {
      s.limit = number(word.substr(6), REPLY_LIMIT);
    } else if (word.starts_with("chunks=")) {
      std::string_view list = word.substr(7);
      while (!list.empty() && s.chunks.size() < 64) {
        const std::size_t comma = list.find(',');
        s.chunks.push_back(number(list.substr(0, comma), 1));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
  }
  return s;
}

// Hands the stream out in the script's chunk sizes. An empty read is never
// followed by another, so the stream always ends; past its end the source
// fails as a peer that stays silent does.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(const Script& script) : script_(script) {}

  Status<RelayFailure> fill(std::string& buf) override {
    if (given_ == script_.stream.size()) return fail(RelayFailure::Timeout);
    std::size_t n = script_.chunks.empty() ? READ_CHUNK : script_.chunks[turn_++ % script_.chunks.size()];
    if (n == 0 && !last_empty_) {
      last_empty_ = true;
      return {};
    }
    last_empty_ = false;
    n = std::clamp<std::size_t>(n, 1, script_.stream.size() - given_);
    buf.append(script_.stream.substr(given_, n));
    given_ += n;
    return {};
  }

  std::size_t given() const { return given_; }

 private:
  const Script& script_;
  std::size_t given_ = 0;
  std::size_t turn_ = 0;
  bool last_empty_ = false;
};

// Exactly one LF, at the end.
bool one_line(std::string_view line) { return !line.empty() && line.find('\n') == line.size() - 1; }

void check_smtp_reply(std::string_view reply, int code) {
  FUZZ_CHECK(!reply.empty() && reply.back() == '\n');
  std::string_view last;
  while (!reply.empty()) {
    const std::size_t end = reply.find('\n') + 1;
    const std::string_view line = reply.substr(0, end);
    reply.remove_prefix(end);
    FUZZ_CHECK(line.size() >= 3);
    const bool more = line.size() > 3 && line[3] == '-';
    FUZZ_CHECK(more == !reply.empty());  // only the last line goes without the mark
    last = line;
  }
  // The code is the last line's first three bytes as a number ("+" is a sign).
  const char* from = last.data() + (last[0] == '+' ? 1 : 0);
  int value = -1;
  const auto [end, ec] = std::from_chars(from, last.data() + 3, value);
  FUZZ_CHECK(ec == std::errc() && end == last.data() + 3 && value == code);
}

void check_imap_chunk(std::string_view acc, std::size_t before, ReplyReader::LineSpan span, std::size_t limit) {
  FUZZ_CHECK(span.offset == before);
  FUZZ_CHECK(span.offset + span.length <= acc.size());
  const std::string_view first = acc.substr(span.offset, span.length);
  FUZZ_CHECK(one_line(first));
  FUZZ_CHECK(acc.size() <= limit);
  if (const auto n = literal_length(first)) FUZZ_CHECK(acc.size() - before >= span.length + *n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = read_script(fuzz_text(data, size));
  ScriptedSource source(script);
  ReplyReader reader(source, script.limit);

  std::string taken;  // everything the reader handed out, in order
  RelayFailure why{};
  switch (script.mode) {
    case Script::Mode::Lines:
      for (;;) {
        std::string line;
        const auto st = reader.read_line(line);
        taken += line;
        if (!st) {
          FUZZ_CHECK(line.empty());
          why = st.error();
          break;
        }
        FUZZ_CHECK(one_line(line));
      }
      break;
    case Script::Mode::Smtp:
      for (;;) {
        std::string reply;
        const auto code = reader.read_smtp_reply(reply);
        taken += reply;
        if (!code) {
          why = code.error();
          break;
        }
        FUZZ_CHECK(reply.size() <= script.limit);
        check_smtp_reply(reply, *code);
      }
      break;
    case Script::Mode::Imap: {
      // As the session reads one step: chunks until the tagged response, a
      // "+" line sending the next piece while there is one.
      std::size_t pieces = script.pieces;
      std::string acc;
      for (;;) {
        const std::size_t before = acc.size();
        const auto chunk = reader.read_imap_chunk(acc);
        if (!chunk) {
          taken += acc;
          why = chunk.error();
          break;
        }
        check_imap_chunk(acc, before, *chunk, script.limit);
        const std::string_view first(acc.data() + chunk->offset, chunk->length);
        const bool go_on = pieces > 0 && first.front() == '+';
        if (go_on || tagged_status(first, script.tag) != TaggedStatus::NotTagged) {
          if (go_on) --pieces;
          taken += acc;
          acc.clear();
        }
      }
      break;
    }
  }

  FUZZ_CHECK(taken.size() + reader.buffered() == source.given());
  FUZZ_CHECK(script.stream.substr(0, taken.size()) == taken);
  // Lines and SMTP replies only outgrow the limit with what arrived; an IMAP
  // literal may be refused for the size it announces.
  FUZZ_CHECK(why == RelayFailure::Timeout || why == RelayFailure::TooLarge || why == RelayFailure::Protocol);
  FUZZ_CHECK(why != RelayFailure::Timeout || source.given() == script.stream.size());
  FUZZ_CHECK(why != RelayFailure::TooLarge || source.given() > script.limit || script.mode == Script::Mode::Imap);
  FUZZ_CHECK(why != RelayFailure::Protocol || script.mode == Script::Mode::Smtp);
  return 0;
}
