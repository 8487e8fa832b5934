// Reading jobs, writing results, and the framing helpers that need no socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/json_tree.h"
#include "relay/relay.h"
#include "relay/session.h"
#include "support.h"

namespace {

using vantel::relay::check_limits;
using vantel::relay::Job;
using vantel::relay::literal_length;
using vantel::relay::parse_job;
using vantel::relay::parse_job_by_tree;
using vantel::relay::RelayFailure;
using vantel::relay::RelayProtocol;
using vantel::relay::RelayResult;
using vantel::relay::tagged_status;
using vantel::relay::TaggedStatus;
using vantel::relay::write_result;
using vantel::relay::write_result_pieces;

// A job read as it is, and read where it lies, the padding after it holding
// what would finish a text cut short; each by parse_job (which reads the usual
// shapes straight from the text) and by the general reader through a tree; and
// read from a buffer the reader may take apart.
std::vector<vantel::Result<Job, RelayFailure>> both_readings(const std::string& text) {
  std::string lying = text + "\"]]}";
  lying.resize(text.size() + vantel::json::TEXT_PADDING, ' ');
  const std::string_view in_place(lying.data(), text.size());
  std::vector<vantel::Result<Job, RelayFailure>> readings;
  readings.push_back(parse_job(text));
  readings.push_back(parse_job(in_place, vantel::relay::JobPadding::Present));
  readings.push_back(parse_job_by_tree(text));
  readings.push_back(parse_job_by_tree(in_place, vantel::relay::JobPadding::Present));
  vantel::relay::JobBuffer buffer = vantel::relay::job_buffer(text);
  // What would finish a text cut short lies after it here too.
  buffer.bytes.replace(vantel::relay::JOB_HEADROOM + text.size(), 4, "\"]]}");
  readings.push_back(parse_job(std::move(buffer)));
  return readings;
}

struct GoodJob {
  std::string text;
  RelayProtocol protocol;
  std::vector<std::vector<std::string>> steps;
};

TEST(RelayJob, ReadsTheAcceptedForms) {
  const std::vector<GoodJob> cases = {
      {R"({"protocol":"imap","steps":[["a1 NOOP"]]})", RelayProtocol::Imap, {{"a1 NOOP"}}},
      {R"({"steps":[["EHLO x"],["MAIL FROM:","<a@b>"]],"protocol":"smtp"})", RelayProtocol::Smtp,
       {{"EHLO x"}, {"MAIL FROM:", "<a@b>"}}},
      // Other keys are skipped, whatever they hold.
      {R"({"protocol":"imap","steps":[],"id":7,"note":{"x":[1,2]}})", RelayProtocol::Imap, {}},
      // Whitespace around the object.
      {" \t\r\n{\"protocol\":\"smtp\",\"steps\":[]}\r\n\t ", RelayProtocol::Smtp, {}},
      // The record as an array of two, and the protocol as an object naming it.
      {R"(["imap",[["a NOOP"]]])", RelayProtocol::Imap, {{"a NOOP"}}},
      {R"({"protocol":{"smtp":null},"steps":[["QUIT"]]})", RelayProtocol::Smtp, {{"QUIT"}}},
      {R"([{"imap":null},[]])", RelayProtocol::Imap, {}},
      // Escapes are decoded; the UTF-8 bytes are what is sent.
      {R"({"protocol":"imap","steps":[["a1 LOGIN \"j\u00f6rg\" p\\w\td","x\r\ny"]]})", RelayProtocol::Imap,
       {{"a1 LOGIN \"j\xc3\xb6rg\" p\\w\td", "x\r\ny"}}},
      {R"({"protocol":"imap","steps":[["\ud83d\ude00"]]})", RelayProtocol::Imap, {{"\xf0\x9f\x98\x80"}}},
      // Keys are compared decoded; space around every token; empty and NUL-holding pieces.
      {R"({"prot\u006fcol":"imap","st\u0065ps":[]})", RelayProtocol::Imap, {}},
      {" [ \"smtp\" , [ [ \"a\" , \"\" ] , [ \"b\\u0000c\" ] ] ] ", RelayProtocol::Smtp,
       {{"a", ""}, {std::string("b\0c", 3)}}},
      // A piece of escapes only: each six-character escape decodes to fewer bytes.
      {R"({"protocol":"smtp","steps":[["\u00e9\u00e9\n\u20ac"],[]]})", RelayProtocol::Smtp,
       {{"\xc3\xa9\xc3\xa9\n\xe2\x82\xac"}, {}}},
      // The longest piece (taken last from a buffer) later in its step, then in later steps.
      {R"(["smtp",[["a","abc","ab"],["abcd",""],["x\ty\u00e9z"]]])", RelayProtocol::Smtp,
       {{"a", "abc", "ab"}, {"abcd", ""}, {"x\ty\xc3\xa9z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& job : both_readings(c.text)) {
      ASSERT_TRUE(job.ok());
      EXPECT_EQ(job->protocol, c.protocol);
      EXPECT_EQ(job->steps, c.steps);
    }
  }
}

TEST(RelayJob, RefusesWhatIsNotAJob) {
  const std::vector<std::string> cases = {
      "",
      " \r\n",
      "null",
      R"({"protocol":"imap"})",
      R"({"steps":[]})",
      R"({"protocol":"imap","steps":[],"protocol":"smtp"})",
      R"({"protocol":"imap","steps":[],"steps":[]})",
      // A key given twice anywhere, even inside a skipped value.
      R"({"protocol":"imap","steps":[],"extra":{"a":1,"a":2}})",
      R"({"protocol":{"imap":null,"imap":null},"steps":[]})",
      R"({"protocol":"IMAP","steps":[]})",
      R"({"protocol":"pop3","steps":[]})",
      R"({"protocol":" imap","steps":[]})",
      R"({"protocol":{"imap":1},"steps":[]})",
      R"({"protocol":{"imap":null,"smtp":null},"steps":[]})",
      R"({"protocol":{"imap":nullx},"steps":[]})",
      R"({"protocol":{"imap":nul},"steps":[]})",
      R"({"protocol":{"imap":null "x"},"steps":[]})",
      R"({"protocol":["imap"],"steps":[]})",
      R"({"protocol":"imap","steps":[[1]]})",
      R"({"protocol":"imap","steps":[["a1 NOOP",null]]})",
      R"({"protocol":"imap","steps":["a1 NOOP"]})",
      R"({"protocol":"imap","steps":{}})",
      R"(["imap"])",
      R"(["imap",[],[]])",
      R"({"protocol":"imap","steps":[]}x)",
      R"({"protocol":"imap","steps":[]}{})",
      R"({"protocol":"imap","steps":[]})"
      "\f",
      "\xEF\xBB\xBF{\"protocol\":\"imap\",\"steps\":[]}",
      "{\"protocol\":\"imap\",\"steps\":[[\"\xff\"]]}",
      R"({"protocol":"imap","steps":[["\ud800"]]})",
      R"({"protocol":"imap","steps":[],})",
      // Cut short: the padding that follows it when read where it lies would finish it.
      R"({"protocol":"imap","steps":[["a1 NOOP)",
      R"({'protocol':'imap','steps':[]})",
      // The JSON library's lexer stops at a NUL byte as at the end of the input.
      std::string("{\"protocol\":\"imap\",\"steps\":[]}\0{\"x\":1}", 38),
      std::string("{\"protocol\":\"imap\",\"steps\":[]}\0", 31),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    for (const auto& job : both_readings(text)) {
      ASSERT_FALSE(job.ok());
      EXPECT_EQ(job.error(), RelayFailure::Job);
    }
  }
}

TEST(RelayJob, ReadsAMessageOfManyMiBAsTheTreeDoes) {
  // A message as a job carries it: lines joined by escaped CR LF, quotes and backslashes
  // escaped, non-ASCII characters now and then.
  std::string message;
  for (int line = 0; message.size() < (3u << 20); ++line)
    message += "line " + std::to_string(line) + " \"quoted\" back\\slash " + (line % 7 == 0 ? "\xc3\xa9" : "") + "\r\n";
  const std::string text = R"({"protocol":"smtp","steps":[["DATA"],[)" + vantel::json_string(message) + R"(,"\r\n."]]})";
  for (const auto& job : both_readings(text)) {
    ASSERT_TRUE(job.ok());
    ASSERT_EQ(job->steps.size(), 2u);
    ASSERT_EQ(job->steps[1].size(), 2u);
    EXPECT_TRUE(job->steps[1][0] == message);
    EXPECT_EQ(job->steps[1][1], "\r\n.");
  }
  // Read from a buffer, the message is decoded inside the buffer and becomes it: the
  // buffer's memory is the message's, with no copy of many MiB made.
  vantel::relay::JobBuffer buffer = vantel::relay::job_buffer(text);
  const char* memory = buffer.bytes.data();
  const auto job = parse_job(std::move(buffer));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->steps[1][0].data(), memory);
  // A buffer without the padding after the text is read as any text; one too short to
  // hold the text is no job.
  vantel::relay::JobBuffer bare{.bytes = std::string(vantel::relay::JOB_HEADROOM, ' ') + text, .size = text.size()};
  const auto from_bare = parse_job(std::move(bare));
  ASSERT_TRUE(from_bare.ok());
  EXPECT_TRUE(from_bare->steps[1][0] == message);
  vantel::relay::JobBuffer cut{.bytes = text, .size = text.size()};
  const auto from_cut = parse_job(std::move(cut));
  ASSERT_FALSE(from_cut.ok());
  EXPECT_EQ(from_cut.error(), RelayFailure::Job);
}

TEST(RelayJob, LimitsStepsAndPieces) {
  Job job;
  job.steps.assign(40, {"a NOOP"});
  EXPECT_TRUE(check_limits(job).ok());
  job.steps.push_back({"a NOOP"});
  EXPECT_FALSE(check_limits(job).ok());

  Job empty_step;
  empty_step.steps = {{"a NOOP"}, {}, {"b NOOP"}};
  ASSERT_FALSE(check_limits(empty_step).ok());
  EXPECT_EQ(check_limits(empty_step).error(), RelayFailure::Job);

  EXPECT_TRUE(check_limits(Job{}).ok());
}

// `n` copies of `item` joined by commas.
std::string repeated(std::string_view item, std::size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

TEST(RelayJob, LimitsAreCheckedAsTheJobIsRead) {
  // Each reader refuses a job past a limit as it reads, whatever comes after it, and the
  // tree reader counts the values before it builds anything. Built whole first, a job of
  // millions of steps or pieces took gigabytes before it was refused.
  const std::string head = R"({"protocol":"imap","steps":)";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"1024 pieces", head + "[[" + repeated(R"("a")", vantel::relay::MAX_PIECES) + "]]}", true},
      {"1025 pieces", head + "[[" + repeated(R"("a")", vantel::relay::MAX_PIECES + 1) + "]]}", false},
      {"a million pieces", head + "[[" + repeated(R"("")", 1'000'000) + "]]}", false},
      {"two million steps", head + "[" + repeated(R"([""])", 2'000'000) + "]}", false},
      {"41 steps, a key after them", head + "[" + repeated(R"(["a"])", 41) + R"(],"x":1})", false},
      {"41 steps, then text that is not JSON", head + "[" + repeated(R"(["a"])", 41) + "], nonsense", false},
      {"1025 pieces, a key after them", head + "[[" + repeated(R"("a")", 1025) + R"(]],"x":1})", false},
      // Root, protocol, steps and "x" are four values; the elements of "x" the rest.
      {"65536 values", head + R"([],"x":[)" + repeated("0", vantel::relay::MAX_JOB_VALUES - 4) + "]}", true},
      {"65537 values", head + R"([],"x":[)" + repeated("0", vantel::relay::MAX_JOB_VALUES - 3) + "]}", false},
      {"two million values in a skipped key", head + R"([],"x":[)" + repeated("[]", 2'000'000) + "]}", false},
      {"a piece of the longest job's length",
       head + "[[\"" + std::string(vantel::relay::MAX_JOB_TEXT - head.size() - 7, 'm') + "\"]]}", true},
      {"a piece one byte longer",
       head + "[[\"" + std::string(vantel::relay::MAX_JOB_TEXT - head.size() - 6, 'm') + "\"]]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& job : both_readings(c.text)) {
      ASSERT_EQ(job.ok(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(job.error(), RelayFailure::Job);
      }
    }
  }
  Job many;
  many.steps.assign(1, std::vector<std::string>(vantel::relay::MAX_PIECES + 1, "a"));
  EXPECT_FALSE(check_limits(many).ok());
}

TEST(RelayResult, IsCompactWithStandardBase64) {
  RelayResult ok;
  ok.replies = {"", "f", "fo", "foo", "foob", std::string("\xfb\xff\xbf\r\n", 5)};
  EXPECT_EQ(write_result(std::move(ok)), R"({"error":null,"replies":["","Zg==","Zm8=","Zm9v","Zm9vYg==","+/+/DQo="]})");

  RelayResult failed;
  failed.error = RelayFailure::TooLarge;
  failed.replies = {"a1 OK\r\n"};
  EXPECT_EQ(write_result(std::move(failed)), R"({"error":"too_large","replies":["YTEgT0sNCg=="]})");

  const std::vector<std::pair<RelayFailure, std::string>> names = {
      {RelayFailure::Job, "job"},         {RelayFailure::Unreachable, "unreachable"},
      {RelayFailure::Tls, "tls"},         {RelayFailure::Timeout, "timeout"},
      {RelayFailure::Protocol, "protocol"}, {RelayFailure::TooLarge, "too_large"},
      {RelayFailure::Unavailable, "unavailable"}};
  for (const auto& [kind, name] : names) {
    RelayResult r;
    r.error = kind;
    EXPECT_EQ(write_result(std::move(r)), "{\"error\":\"" + name + "\",\"replies\":[]}");
  }
  // The shell's answer without the relay's library is what the relay would write.
  RelayResult unavailable;
  unavailable.error = RelayFailure::Unavailable;
  EXPECT_EQ(write_result(std::move(unavailable)), vantel::relay::UNAVAILABLE_RESULT);
}

TEST(RelayResult, LargeRepliesRoundTrip) {
  // Longer than one encoding chunk and not a multiple of three.
  std::string big(1'000'003, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) & 0xff);
  RelayResult r;
  r.replies = {big, "x"};
  const auto outcome = relay_test::read_result(write_result(std::move(r)));
  ASSERT_TRUE(outcome.well_formed);
  ASSERT_EQ(outcome.replies.size(), 2u);
  EXPECT_TRUE(outcome.replies[0] == big);
  EXPECT_EQ(outcome.replies[1], "x");
}

// The pieces the tool prints are, joined, the page's text, whatever the reply
// sizes around a piece's 196608 input bytes; a refusing writer stops it at once.
TEST(RelayResult, PiecesJoinToTheSameText) {
  const auto bytes = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
  };
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"f"}, {"fo", "foo", ""}, {bytes(196607), bytes(196608), bytes(196609)}, {bytes(600'001), "x"}};
  for (const auto& replies : cases) {
    for (const bool failed : {false, true}) {
      RelayResult a;
      if (failed) a.error = RelayFailure::Timeout;
      a.replies = replies;
      RelayResult b = a;
      std::string joined;
      std::size_t largest = 0;
      ASSERT_TRUE(write_result_pieces(std::move(b), [&](std::string_view piece) {
        joined += piece;
        largest = std::max(largest, piece.size());
        return true;
      }));
      EXPECT_TRUE(joined == write_result(std::move(a))) << replies.size() << " replies";
      EXPECT_LE(largest, 256u * 1024u);
      EXPECT_TRUE(b.replies.empty());
    }
  }

  RelayResult r;
  r.replies = {bytes(500'000), "y"};
  int calls = 0;
  EXPECT_FALSE(write_result_pieces(std::move(r), [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(RelayJob, RefusedJobsAnswerWithoutConnecting) {
  // Each of these is refused before any connection, so the listener never
  // sees one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto settings = relay_test::settings_for(ntohs(addr.sin_port));

  std::vector<std::vector<std::string>> forty_one(41, {"NOOP"});
  const std::vector<std::string> jobs = {
      relay_test::job_text("smtp", forty_one),
      relay_test::job_text("imap", {{"a NOOP"}, {}}),
      R"({"protocol":"Smtp","steps":[]})",
      R"({"protocol":"smtp","steps":[[250]]})",
      "",
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.substr(0, 80));
    EXPECT_EQ(vantel::relay::run_relay_job(job, settings), R"({"error":"job","replies":[]})");
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a refused job connected";
  ::close(fd);
}

TEST(RelayFraming, LiteralLength) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"* 1 FETCH (BODY[] {5}\r\n", 5},
      {"* 1 FETCH (BODY[] {5}\n", 5},
      {"a APPEND x {12+}\r\n", 12},
      {"x {+7}\r\n", 7},
      {"x {+7+}\r\n", 7},
      {"x {0}\r\n", 0},
      {"{3}\r\n", 3},
      {"x {18446744073709551615}\r\n", 18446744073709551615ull},
      {"x {18446744073709551616}\r\n", std::nullopt},
      {"x {99999999999999999999}\r\n", std::nullopt},
      {"x {5}", std::nullopt},            // no line end
      {"x {5} \r\n", std::nullopt},       // something after the brace
      {"x {5}\r\r\n", std::nullopt},      // only one CR is dropped
      {"x {}\r\n", std::nullopt},
      {"x {+}\r\n", std::nullopt},
      {"x {++5}\r\n", std::nullopt},
      {"x {5++}\r\n", std::nullopt},
      {"x {-5}\r\n", std::nullopt},
      {"x {5 }\r\n", std::nullopt},
      {"x {0x5}\r\n", std::nullopt},
      {"x 5}\r\n", std::nullopt},
      {"x {1{5}\r\n", 5},                 // the nearest "{" counts
      {"x {5}{x}\r\n", std::nullopt},
      {"a1 OK done\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(literal_length(c.line), c.length);
  }
}

TEST(RelayFraming, TaggedResponse) {
  struct Case {
    std::string line;
    std::string tag;
    TaggedStatus status;
  };
  const std::vector<Case> cases = {
      {"A1 OK done\r\n", "A1", TaggedStatus::Ok},
      {"A1 ok done\r\n", "A1", TaggedStatus::Ok},
      {"A1 oK\r\n", "A1", TaggedStatus::Ok},
      {"A1 OKAY\r\n", "A1", TaggedStatus::Ok},
      {"A1 OK", "A1", TaggedStatus::Ok},
      {"A1 NO [TRYCREATE] no\r\n", "A1", TaggedStatus::Refused},
      {"A1 BAD what\r\n", "A1", TaggedStatus::Refused},
      {"A1 O\r\n", "A1", TaggedStatus::Refused},
      {"A1 \r\n", "A1", TaggedStatus::Refused},
      {"A1 O", "A1", TaggedStatus::Refused},
      {"A10 OK done\r\n", "A1", TaggedStatus::NotTagged},
      {"a1 OK done\r\n", "A1", TaggedStatus::NotTagged},
      {"A1\r\n", "A1", TaggedStatus::NotTagged},
      {"A1", "A1", TaggedStatus::NotTagged},
      {"* OK A1 OK\r\n", "A1", TaggedStatus::NotTagged},
      {"+ OK\r\n", "A1", TaggedStatus::NotTagged},
      {"s OK begin\r\n", "s", TaggedStatus::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(tagged_status(c.line, c.tag), c.status);
  }
  EXPECT_EQ(vantel::relay::imap_tag("a1 LOGIN x y"), "a1");
  EXPECT_EQ(vantel::relay::imap_tag("NOOP"), "NOOP");
  EXPECT_EQ(vantel::relay::imap_tag(" a1 NOOP"), "");
}

}  // namespace
