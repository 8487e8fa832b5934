// Reply framing: just enough SMTP and IMAP to find where a reply ends (SMTP
// reply codes and continuation lines, IMAP tags, continuation requests and
// literals). Everything else is passed through as it came.
#include "relay/reply.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace vantel::relay {

namespace {

// Makes room for `extra` more bytes, at least doubling the capacity when it
// grows: reserve alone may allocate the exact size on some libraries, and a
// reply with many literals would then copy itself once per literal.
void reserve_more(std::string& s, std::size_t extra) {
  if (s.capacity() - s.size() >= extra) return;
  s.reserve(std::max(s.size() + extra, 2 * s.capacity()));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The SMTP reply code of a line's first three bytes; a leading "+" is a sign.
std::optional<int> smtp_code(std::string_view line) {
  const std::string_view head = line.substr(0, 3);
  std::string_view digits = head;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

ReplyReader::ReplyReader(ByteSource& source, std::size_t limit) : source_(source), limit_(limit) {}

void ReplyReader::discard() {
  buf_.clear();
  head_ = 0;
}

void ReplyReader::compact() {
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= 4 * READ_CHUNK && head_ >= buffered()) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

Status<RelayFailure> ReplyReader::fill() {
  compact();
  return source_.fill(buf_);
}

Status<RelayFailure> ReplyReader::read_line(std::string& out) {
  std::size_t searched = 0;  // bytes after head_ already searched
  for (;;) {
    const char* from = buf_.data() + head_ + searched;
    const std::size_t left = buffered() - searched;
    if (const void* lf = std::memchr(from, '\n', left); lf != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
      out.append(buf_, head_, end - head_);
      head_ = end;
      return {};
    }
    searched = buffered();
    if (buffered() > limit_) return fail(RelayFailure::TooLarge);
    TRY(fill());
  }
}

Result<int, RelayFailure> ReplyReader::read_smtp_reply(std::string& reply) {
  for (;;) {
    const std::size_t start = reply.size();
    TRY(read_line(reply));
    if (reply.size() > limit_) return fail(RelayFailure::TooLarge);
    const std::string_view line(reply.data() + start, reply.size() - start);
    if (line.size() < 3) return fail(RelayFailure::Protocol);
    const std::optional<int> code = smtp_code(line);
    if (!code) return fail(RelayFailure::Protocol);
    if (line.size() > 3 && line[3] == '-') continue;
    return *code;
  }
}

Result<ReplyReader::LineSpan, RelayFailure> ReplyReader::read_imap_chunk(std::string& acc) {
  const std::size_t first = acc.size();
  TRY(read_line(acc));
  const LineSpan first_line{first, acc.size() - first};
  LineSpan last = first_line;
  for (;;) {
    const std::optional<std::uint64_t> n = literal_length(std::string_view(acc.data() + last.offset, last.length));
    if (!n) break;
    if (*n > limit_ || acc.size() + *n > limit_) return fail(RelayFailure::TooLarge);
    const auto need = static_cast<std::size_t>(*n);
    // The literal goes straight into `acc`, what is buffered first and then
    // the reads themselves, so its bytes are copied once only. The room
    // covers one read going past the literal's end.
    reserve_more(acc, need + READ_CHUNK + 256);
    const std::size_t have = std::min(buffered(), need);
    acc.append(buf_, head_, have);
    head_ += have;
    for (std::size_t missing = need - have; missing > 0;) {
      const std::size_t before = acc.size();
      TRY(source_.fill(acc));
      const std::size_t got = acc.size() - before;
      if (got <= missing) {
        missing -= got;
        continue;
      }
      // The buffer was emptied above; what came after the literal goes back to it.
      const std::size_t end = before + missing;
      buf_.assign(acc, end, std::string::npos);
      head_ = 0;
      acc.resize(end);
      missing = 0;
    }
    const std::size_t next = acc.size();
    TRY(read_line(acc));
    last = {next, acc.size() - next};
  }
  if (acc.size() > limit_) return fail(RelayFailure::TooLarge);
  return first_line;
}

std::optional<std::uint64_t> literal_length(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view number = line.substr(open + 1);
  if (!number.empty() && number.back() == '+') number.remove_suffix(1);  // non-synchronising
  return parse_unsigned(number);
}

TaggedStatus tagged_status(std::string_view line, std::string_view tag) {
  if (line.size() <= tag.size() || line.substr(0, tag.size()) != tag || line[tag.size()] != ' ') {
    return TaggedStatus::NotTagged;
  }
  const std::size_t t = tag.size();
  if (line.size() >= t + 3 && (line[t + 1] == 'O' || line[t + 1] == 'o') &&
      (line[t + 2] == 'K' || line[t + 2] == 'k')) {
    return TaggedStatus::Ok;
  }
  return TaggedStatus::Refused;
}

std::string_view imap_tag(std::string_view command) { return command.substr(0, command.find(' ')); }

}  // namespace vantel::relay
