// The relay against a real Dovecot and a real SMTP server on loopback, started
// by the test fixtures (peers/peers.py) in STARTTLS or implicit-TLS mode. The
// environment variable RELAY_PEERS_STATE names the fixture's state file.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using relay_test::Outcome;
using Steps = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

// What the fixture's state file says about the running servers. The ports stay 0 until load_peers
// fills them, and `workdir` is the root under which the tests look for Dovecot's log and the SMTP
// spool.
struct Peers {
  std::string mode;
  std::string workdir;
  std::uint16_t imap_port = 0;
  std::uint16_t smtp_port = 0;
  std::string user;
  std::string password;
};

// Gives nullopt when the variable is unset or the text is not JSON; a path that cannot be opened
// reads as empty text and ends the same way. A document that parses must hold all six keys, since
// `at` throws on a missing one.
std::optional<Peers> load_peers() {
  const char* path = std::getenv("RELAY_PEERS_STATE");
  if (path == nullptr) return std::nullopt;
  std::ifstream in(path);
  // The last argument turns exceptions off, so bad input comes back as a discarded value, which
  // the next line tests.
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return Peers{doc.at("mode"), doc.at("workdir"), doc.at("imap_port"), doc.at("smtp_port"), doc.at("user"),
               doc.at("password")};
}

// A file that cannot be opened yields an empty string, not an error. The polling loops below rely
// on that to wait for files the servers have yet to write. Binary mode keeps CRLF as it is on
// disk.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The literals of an IMAP reply, in order ("{N}\r\n" followed by N bytes).
std::vector<std::string> literals_of(const std::string& reply) {
  // Walks the reply line by line and jumps over each literal by its announced length. For "* 1
  // FETCH (BODY[] {5}\r\nhello)\r\n" the first line ends in "{5}", "hello" is taken, and the walk
  // goes on at ")".
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    const std::size_t eol = reply.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::string_view line(reply.data() + pos, eol - pos);
    pos = eol + 2;
    if (!line.ends_with('}')) continue;
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) continue;
    // The substring is what stands between the braces. `stoul` stops at the first non-digit, so
    // "5+" also gives 5.
    const std::size_t n = std::stoul(std::string(line.substr(open + 1, line.size() - open - 2)));
    out.push_back(reply.substr(pos, n));
    // Skipping the bytes keeps line ends and braces inside a literal from being read as reply
    // lines.
    pos += n;
  }
  return out;
}

// A message of about `size` bytes in 78-byte CRLF lines, different each run.
std::string make_message(std::size_t size, const std::string& subject) {
  // The result always stays a little under `size`: filling stops once fewer than 81 bytes are
  // left, so 600 gives between 520 and 597 bytes. Callers must therefore announce `msg.size()` as
  // the literal length, not the size they asked for.
  std::string msg = "From: relay-test@example.test\r\nTo: relay@example.test\r\nSubject: " + subject + "\r\n\r\n";
  unsigned char seed[8];
  RAND_bytes(seed, sizeof seed);
  std::uint64_t x = 0;
  for (unsigned char b : seed) x = (x << 8) | b;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  while (msg.size() + 80 < size) {
    for (int i = 0; i < 76; ++i) {
      // A xorshift step: cheap pseudo-random text from one 64-bit seed, with no library call per
      // character.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The subtraction leaves out the array's closing NUL, so the index runs over the 63 real
      // characters.
      msg += alphabet[x % (sizeof alphabet - 1)];
    }
    msg += "\r\n";
  }
  return msg;
}

// The tag counts only at the start of the reply or right after a line end, so "a1" is not found
// inside "ba1 OK ". A space must follow the OK.
bool tagged_ok(const std::string& reply, const std::string& tag) {
  const std::size_t at = reply.rfind("\r\n" + tag + " OK ");
  return reply.starts_with(tag + " OK ") || at != std::string::npos;
}

// Each test gets a fresh fixture object, so a test may change `settings_` without touching the
// others. The servers, however, are shared by all tests and keep their state.
class RelayServers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peers = load_peers();
    // A fatal failure in SetUp keeps the test body from running, so a missing fixture shows up as
    // a failed test and not as a silent skip.
    ASSERT_TRUE(peers) << "RELAY_PEERS_STATE does not name a running fixture";
    peers_ = *peers;
    settings_.imap.port = peers_.imap_port;
    settings_.smtp.port = peers_.smtp_port;
    // Shorter than the real first-byte wait; the real one has its own test.
    settings_.imap.first_byte_wait = settings_.smtp.first_byte_wait = 300ms;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep mailboxes apart between tests and between runs against the
    // same Dovecot. A CREATE for an existing mailbox would be refused, and a refusal ends the job.
    mailbox_ = std::string("T") + info->name() + std::to_string(::getpid());
  }

  // Builds the job text, runs it and parses the result. The check on the form is not fatal, so
  // callers still assert the number of replies before they index into them.
  Outcome job(std::string_view protocol, const Steps& steps) {
    const std::string text = vantel::relay::run_relay_job(relay_test::job_text(protocol, steps), settings_);
    Outcome o = relay_test::read_result(text);
    EXPECT_TRUE(o.well_formed) << text.substr(0, 200);
    return o;
  }

  // Uses tag a1, so the steps that follow in a job start at a2. User and password go in unquoted
  // and must be plain IMAP atoms, without spaces or quotes.
  std::vector<std::string> login() { return {"a1 LOGIN " + peers_.user + " " + peers_.password}; }

  std::string auth_plain() {
    // SASL PLAIN is authorisation identity, NUL, user, NUL, password, with the first part left
    // empty here. The NULs are built as one-character strings because a "\0" literal would convert
    // to an empty string.
    const std::string creds = std::string(1, '\0') + peers_.user + std::string(1, '\0') + peers_.password;
    return "AUTH PLAIN " + vantel::relay::base64_encode(creds);
  }

  Peers peers_;
  vantel::relay::RelaySettings settings_;
  std::string mailbox_;
};

TEST_F(RelayServers, ImapLoginListLogoutOverTls) {
  const Outcome o = job("imap", {login(), {"a2 LIST \"\" \"*\""}, {"a3 LOGOUT"}});
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_EQ(o.replies.size(), 3u);
  EXPECT_TRUE(tagged_ok(o.replies[0], "a1")) << o.replies[0];
  EXPECT_NE(o.replies[1].find("* LIST "), std::string::npos);
  EXPECT_NE(o.replies[1].find("INBOX\r\n"), std::string::npos);
  EXPECT_TRUE(tagged_ok(o.replies[1], "a2")) << o.replies[1];
  // IMAP answers LOGOUT with an untagged BYE before the tagged line, so the reply must start with
  // it.
  EXPECT_TRUE(o.replies[2].starts_with("* BYE")) << o.replies[2];

  // Dovecot treats loopback as secure even in the clear, so its own log is
  // the witness: every login it saw came over TLS.
  std::string log;
  // The log line may land after the client already has its answer, so this polls for up to 2.5
  // seconds (50 times 50 ms).
  for (int i = 0; i < 50; ++i) {
    log = read_file(peers_.workdir + "/dovecot/dovecot.log");
    if (log.find("Login: user=<" + peers_.user + ">") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  std::istringstream lines(log);
  int logins = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Login: user=<") == std::string::npos) continue;
    ++logins;
    EXPECT_NE(line.find(", TLS"), std::string::npos) << line;
  }
  // Without this the loop above would pass on a log with no login lines at all.
  EXPECT_GT(logins, 0);
}

// Covers both ways to send a literal: a3 is two pieces, the second held back until the server asks
// for it, while a4 carries command and literal in one piece. Fetching both back shows that neither
// was altered.
TEST_F(RelayServers, AppendWithLiteralsAndFetchBack) {
  const std::string first = make_message(600, "sync literal");
  const std::string second = make_message(900, "non-synchronising literal");
  const Outcome o = job("imap", {login(),
                                 {"a2 CREATE " + mailbox_},
                                 {"a3 APPEND " + mailbox_ + " {" + std::to_string(first.size()) + "}", first},
                                 // With LITERAL+ the literal travels in the same piece.
                                 {"a4 APPEND " + mailbox_ + " (\\Seen) {" + std::to_string(second.size()) + "+}\r\n" + second},
                                 {"a5 SELECT " + mailbox_},
                                 {"a6 FETCH 1:2 BODY.PEEK[]"},
                                 {"a7 LOGOUT"}});
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_EQ(o.replies.size(), 7u);
  // One step gives one reply holding everything the server sent during it, so the continuation
  // line and the tagged answer sit in the same string.
  EXPECT_TRUE(o.replies[2].starts_with("+ ")) << o.replies[2];
  EXPECT_TRUE(tagged_ok(o.replies[2], "a3")) << o.replies[2];
  EXPECT_TRUE(tagged_ok(o.replies[3], "a4")) << o.replies[3];
  EXPECT_TRUE(tagged_ok(o.replies[5], "a6"));
  EXPECT_EQ(literals_of(o.replies[5]), (std::vector<std::string>{first, second}));
}

TEST_F(RelayServers, LargeMessageFetchedInPartialSteps) {
  const std::string big = make_message(8 << 20, "large");
  constexpr std::size_t PART = 2621440;
  Steps steps = {login(),
                 {"a2 CREATE " + mailbox_},
                 {"a3 APPEND " + mailbox_ + " {" + std::to_string(big.size()) + "}", big},
                 {"a4 SELECT " + mailbox_}};
  // Rounds up. The message is just under 8 MiB and a part is 2.5 MiB, which makes 4 parts; the
  // last starts at 7864320 and brings back only the roughly 524 KB that remain.
  const std::size_t parts = (big.size() + PART - 1) / PART;
  for (std::size_t i = 0; i < parts; ++i) {
    steps.push_back({relay_test::numbered("f", i) + " FETCH 1 BODY.PEEK[]<" + std::to_string(i * PART) + "." +
                     std::to_string(PART) + ">"});
  }
  // The whole message in one step passes the reply limit.
  steps.push_back({"w1 FETCH 1 BODY.PEEK[]"});
  const Outcome o = job("imap", steps);
  EXPECT_EQ(o.error, "too_large");
  // Login, create, append and select give four replies and each part one more. The oversized last
  // step adds an error but no reply, and the earlier ones survive it.
  ASSERT_EQ(o.replies.size(), 4 + parts);
  EXPECT_TRUE(tagged_ok(o.replies[2], "a3")) << o.replies[2].substr(0, 200);
  std::string joined;
  for (std::size_t i = 0; i < parts; ++i) {
    const auto lits = literals_of(o.replies[4 + i]);
    ASSERT_EQ(lits.size(), 1u);
    joined += lits[0];
  }
  EXPECT_EQ(joined.size(), big.size());
  // Compared as a bool so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(joined == big);
}

// A server's NO is a valid answer, not a relay error: it is kept as the last reply, `error` stays
// empty, and later steps give no reply.
TEST_F(RelayServers, ImapRefusalsEndTheRun) {
  const Outcome wrong = job("imap", {{"a1 LOGIN " + peers_.user + " wrong-password"}, {"a2 LIST \"\" \"*\""}});
  EXPECT_EQ(wrong.error, std::nullopt);
  ASSERT_EQ(wrong.replies.size(), 1u);
  EXPECT_TRUE(wrong.replies[0].starts_with("a1 NO ")) << wrong.replies[0];

  // A sync literal to a missing mailbox: Dovecot refuses before asking for
  // the literal, so the literal is never sent.
  const std::string msg = make_message(300, "nowhere");
  const Outcome missing = job("imap", {login(),
                                       {"a2 APPEND NoSuchBox" + mailbox_ + " {" + std::to_string(msg.size()) + "}", msg},
                                       {"a3 NOOP"}});
  EXPECT_EQ(missing.error, std::nullopt);
  ASSERT_EQ(missing.replies.size(), 2u);
  EXPECT_TRUE(missing.replies[1].starts_with("a2 NO [TRYCREATE]")) << missing.replies[1];
}

TEST_F(RelayServers, SmtpSubmissionReachesTheSpool) {
  const std::string rcpt = mailbox_ + "@example.test";
  // The test does the dot-stuffing itself: "..a" goes out and the spool must hold ".a". The body
  // ends in CRLF, so the "." piece joined to it in the DATA step forms the closing line.
  const std::string body = "Subject: relay " + mailbox_ + "\r\n\r\nhello\r\n..a dot-stuffed line\r\n";
  const Outcome o = job("smtp", {{auth_plain()},
                                 {"MAIL FROM:<sender@example.test>"},
                                 {"RCPT TO:<", rcpt, ">"},
                                 {"DATA"},
                                 {body, "."},
                                 {"QUIT"}});
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_EQ(o.replies.size(), 6u);
  EXPECT_TRUE(o.replies[0].starts_with("235 ")) << o.replies[0];
  EXPECT_TRUE(o.replies[3].starts_with("354 ")) << o.replies[3];
  ASSERT_TRUE(o.replies[4].starts_with("250 ")) << o.replies[4];
  EXPECT_TRUE(o.replies[5].starts_with("221 ")) << o.replies[5];

  const std::string reply = o.replies[4];
  // The spool id is the last word of the reply to the message. Taking six characters after the
  // last space also drops the CRLF.
  const std::string id = reply.substr(reply.rfind(' ') + 1, 6);
  const std::string base = peers_.workdir + "/smtp-spool/" + id;
  std::string facts;
  // Waits up to two seconds (100 times 20 ms) for the spool's description of the message; a
  // missing file and an empty one look the same here.
  for (int i = 0; i < 100 && facts.empty(); ++i) {
    facts = read_file(base + ".json");
    if (facts.empty()) std::this_thread::sleep_for(20ms);
  }
  const auto doc = nlohmann::json::parse(facts, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << facts;
  EXPECT_EQ(doc["rcpt_tos"], nlohmann::json::array({rcpt}));
  EXPECT_EQ(doc["mail_from"], "sender@example.test");
  EXPECT_EQ(doc["auth"], peers_.user);
  EXPECT_EQ(doc["tls"], true);
  EXPECT_EQ(read_file(base + ".eml"), "Subject: relay " + mailbox_ + "\r\n\r\nhello\r\n.a dot-stuffed line\r\n");
}

// Three replies for five steps: the 550 is the last, and DATA and QUIT leave nothing behind.
TEST_F(RelayServers, SmtpRefusedRecipientEndsTheRun) {
  const Outcome o = job("smtp", {{auth_plain()},
                                 {"MAIL FROM:<sender@example.test>"},
                                 {"RCPT TO:<nobody@refused.test>"},
                                 {"DATA"},
                                 {"QUIT"}});
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_EQ(o.replies.size(), 3u);
  EXPECT_TRUE(o.replies[2].starts_with("550 ")) << o.replies[2];
}

TEST_F(RelayServers, EmptyJobsOpenAndClose) {
  for (const std::string protocol : {"imap", "smtp"}) {
    SCOPED_TRACE(protocol);
    const Outcome o = job(protocol, {});
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_TRUE(o.replies.empty());
  }
}

TEST_F(RelayServers, RealFirstByteWaitPicksTheMode) {
  // Replaces the 300 ms from SetUp with the relay's own constant.
  settings_.imap.first_byte_wait = vantel::relay::FIRST_BYTE_WAIT;
  const auto start = Clock::now();
  const Outcome o = job("imap", {login(), {"a2 LOGOUT"}});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(o.error, std::nullopt);
  ASSERT_EQ(o.replies.size(), 2u);
  EXPECT_TRUE(tagged_ok(o.replies[0], "a1"));
  // A silent server is only taken for implicit TLS after the whole wait. (A STARTTLS
  // server that greets at once would fail with "tls" if it were taken for implicit TLS,
  // so the job's success shows that side; no upper time bound, which a loaded machine breaks.)
  if (peers_.mode == "implicit") {
    EXPECT_GE(elapsed, 1500ms);
  }
}

// Each thread writes only its own element of a vector sized beforehand, and all of them only read
// `settings_`, so no lock is needed.
TEST_F(RelayServers, JobsSideBySide) {
  constexpr int JOBS = 4;
  std::vector<Outcome> outcomes(JOBS);
  std::vector<std::thread> threads;
  for (int i = 0; i < JOBS; ++i) {
    threads.emplace_back([&, i] {
      const std::string tag = relay_test::numbered("j", i);
      outcomes[static_cast<std::size_t>(i)] =
          relay_test::read_result(vantel::relay::run_relay_job(
              relay_test::job_text("imap", {login(), {tag + " STATUS INBOX (MESSAGES)"}, {"z LOGOUT"}}), settings_));
    });
  }
  // The outcomes may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (int i = 0; i < JOBS; ++i) {
    const Outcome& o = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(o.error, std::nullopt);
    ASSERT_EQ(o.replies.size(), 3u);
    // Each job used its own tag, so a reply that went to the wrong job would fail here.
    EXPECT_TRUE(tagged_ok(o.replies[1], relay_test::numbered("j", i))) << o.replies[1];
  }
}

}  // namespace
