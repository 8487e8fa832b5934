// The session engine against scripted servers on loopback, over real TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using relay_test::Ending;
using relay_test::Outcome;
using relay_test::Peer;
using relay_test::ScriptedServer;
using relay_test::settings_for;
using vantel::relay::REPLY_LIMIT;
using vantel::relay::RelaySettings;
using Steps = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

// One finished job: its result text already decoded, and the time the run took, so that a test can
// check both what was answered and how long the relay waited for it.
struct JobRun {
  Outcome outcome;
  std::chrono::milliseconds elapsed;
};

// Runs one job on the calling thread through the same text in, text out entry the application
// uses. The clock covers building the job text and the run, not decoding the result. Milliseconds
// are rounded down, so a lower bound checked with EXPECT_GE cannot pass on a run that was in truth
// shorter.
JobRun run_job(std::string_view protocol, const Steps& steps, const RelaySettings& settings) {
  const auto start = Clock::now();
  const std::string text = vantel::relay::run_relay_job(relay_test::job_text(protocol, steps), settings);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  Outcome outcome = relay_test::read_result(text);
  // A malformed result fails the calling test here without ending it. The text is cut to 200
  // characters because a result can carry megabytes of base64.
  EXPECT_TRUE(outcome.well_formed) << text.substr(0, 200);
  return {std::move(outcome), elapsed};
}

using Problems = std::vector<std::string>;

// ---- Opening: mode detection, upgrade and greeting ----

TEST(RelaySession, ImapStartTlsPassesOverUntaggedAndDropsClearLeftovers) {
  // The script writes this through a reference and the test reads it only after finish(). It is
  // declared before the server so that it outlives the server, locals being destroyed in reverse
  // order.
  Ending ending{};
  ScriptedServer server([&](Peer& peer) {
    peer.send("* OK ready\r\n");
    peer.expect("s STARTTLS\r\n");
    // Bytes after the upgrade answer, still in the clear, must not count
    // as a reply once TLS is up.
    peer.send("* CAPABILITY IMAP4rev1 STARTTLS\r\ns OK begin\r\na1 OK injected in the clear\r\n");
    if (!peer.start_tls()) return peer.problem("handshake failed");
    // Had the clear "a1 OK injected" line survived the upgrade, its tag would match this command
    // and end the step with the wrong reply.
    peer.expect("a1 NOOP\r\n");
    peer.send("* 3 EXISTS\r\na1 OK NOOP done\r\n");
    ending = peer.ending();
  });
  const JobRun r = run_job("imap", {{"a1 NOOP"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  // An untagged line that comes before the tagged one belongs to the step's reply, so both lines
  // stand in one string.
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"* 3 EXISTS\r\na1 OK NOOP done\r\n"}));
  EXPECT_EQ(ending, Ending::Eof) << "closed with a TLS close alert or sent more";
}

TEST(RelaySession, SmtpStartTlsGreetsTwiceAndReadsMultilineReplies) {
  Ending ending{};
  ScriptedServer server([&](Peer& peer) {
    relay_test::smtp_starttls_opening(peer);
    peer.expect("EHLO again\r\n");
    // Three lines but one reply: "250-" announces another line and "250 " ends the reply, so the
    // next step must not be sent before the third line.
    peer.send("250-first\r\n250-second\r\n250 last\r\n");
    // Pieces of an SMTP step are joined into one line.
    peer.expect("MAIL FROM:<a@b.test>\r\n");
    peer.send("250 2.1.0 Ok\r\n");
    ending = peer.ending();
  });
  const JobRun r = run_job("smtp", {{"EHLO again"}, {"MAIL FROM:", "<a@b.test>"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  // Two steps give two replies, with the line ends kept as they came. The replies of the opening,
  // to the greeting, EHLO and STARTTLS, are not among them.
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"250-first\r\n250-second\r\n250 last\r\n", "250 2.1.0 Ok\r\n"}));
  EXPECT_EQ(ending, Ending::Eof);
}

TEST(RelaySession, SilentServerGetsTlsAfterTheFirstByteWait) {
  // The real 1.5 s wait: a server that says nothing is taken to expect TLS.
  ScriptedServer server([](Peer& peer) {
    relay_test::imap_implicit_opening(peer);
    peer.expect("a1 NOOP\r\n");
    peer.send("a1 OK\r\n");
  });
  // The wait is passed in explicitly, so this run uses the relay's own constant rather than a wait
  // shortened for tests.
  const JobRun r = run_job("imap", {{"a1 NOOP"}}, settings_for(server.port(), vantel::relay::FIRST_BYTE_WAIT));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"a1 OK\r\n"}));
  // The lower bound shows that the relay did hold back its handshake for the whole wait; the upper
  // one leaves 2.5 s for the handshake and one step.
  EXPECT_GE(r.elapsed, 1500ms);
  EXPECT_LT(r.elapsed, 4000ms);
}

TEST(RelaySession, SmtpImplicitTlsGreetsOverTls) {
  ScriptedServer server([](Peer& peer) {
    relay_test::smtp_implicit_opening(peer);
    peer.expect("NOOP\r\n");
    peer.send("250 2.0.0 Ok\r\n");
  });
  const JobRun r = run_job("smtp", {{"NOOP"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"250 2.0.0 Ok\r\n"}));
}

TEST(RelaySession, StartTlsServerSlowerThanTheFirstByteWait) {
  // On a loaded machine a STARTTLS bridge can greet after the first-byte wait:
  // the relay has sent its ClientHello by then, and the clear greeting answers
  // it. That greeting sends the relay back once, on a new connection, the
  // STARTTLS way; any other answer to the handshake stays a TLS failure.
  struct Case {
    const char* protocol;
    const char* late_answer;
    const char* error;  // nullptr: the job runs
    int connections;
  };
  // The late answer must be a greeting of the job's own protocol to bring a second connection:
  // "220" for SMTP, "* OK" for IMAP. The last row is a proper greeting of the wrong protocol, and
  // "* BYE" is a proper IMAP line that is no welcome; both stay at one connection.
  const Case cases[] = {
      {"smtp", "220 late ESMTP\r\n", nullptr, 2},
      {"imap", "* OK late IMAP ready\r\n", nullptr, 2},
      {"smtp", "HTTP/1.0 400 Bad Request\r\n", "tls", 1},
      {"imap", "* BYE not now\r\n", "tls", 1},
      {"imap", "220 an SMTP greeting on the IMAP port\r\n", "tls", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " answered with " + c.late_answer);
    const bool smtp = std::string_view(c.protocol) == "smtp";
    // Counts connections across calls of the script: the first one plays the late server, the next
    // one a normal STARTTLS server. It is atomic because the script does not run on the test's own
    // thread of control.
    std::atomic<int> seen{0};
    ScriptedServer server(
        [&](Peer& peer) {
          if (seen++ == 0) {
            std::this_thread::sleep_for(500ms);  // past the 200 ms wait
            peer.send(c.late_answer);
            // Takes in what the relay has sent, its ClientHello among it, and holds the connection
            // open until something other than data is reported, so that the relay judges the late
            // answer and not a close.
            while (peer.ending(3000ms) == Ending::Data) {
            }
            return;
          }
          if (smtp) {
            relay_test::smtp_starttls_opening(peer);
            peer.expect("NOOP\r\n");
            peer.send("250 2.0.0 Ok\r\n");
          } else {
            relay_test::imap_starttls_opening(peer);
            peer.expect("a1 NOOP\r\n");
            peer.send("a1 OK done\r\n");
          }
        },
        c.connections);
    const JobRun r = run_job(c.protocol, {{smtp ? "NOOP" : "a1 NOOP"}}, settings_for(server.port(), 200ms));
    EXPECT_EQ(server.finish(), Problems{});
    // The count tells a retry from a plain failure: a "tls" row that reconnected would show 2 here
    // even if the error came out the same.
    EXPECT_EQ(server.accepted(), c.connections);
    if (c.error == nullptr) {
      EXPECT_EQ(r.outcome.error, std::nullopt);
      EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{smtp ? "250 2.0.0 Ok\r\n" : "a1 OK done\r\n"}));
    } else {
      EXPECT_EQ(r.outcome.error, c.error);
      EXPECT_TRUE(r.outcome.replies.empty());
    }
  }

  // A greeting that never comes: the handshake waits out the socket time-out.
  ScriptedServer never([](Peer& peer) {
    while (peer.ending(6000ms) == Ending::Data) {
    }
  });
  // With no steps, all the time goes into the opening: 200 ms waiting for a first byte, then 800
  // ms of socket time-out in the handshake, about 1000 ms together. The bounds below sit around
  // that sum, and silence is reported as "timeout", not as "tls".
  const JobRun silent = run_job("smtp", {}, settings_for(never.port(), 200ms, 800ms));
  never.finish();
  EXPECT_EQ(silent.outcome.error, "timeout");
  EXPECT_GE(silent.elapsed, 900ms);
  EXPECT_LT(silent.elapsed, 3000ms);
}

TEST(RelaySession, OpeningFailures) {
  struct Case {
    std::string name;
    std::string protocol;
    // Plays the server's side up to the point of failure. Scripts that end in read_line() keep the
    // connection open after their last answer, so the relay has to fail on that answer and not on
    // a close.
    std::function<void(Peer&)> script;
    // "tls" stands for a refused STARTTLS or a broken handshake; "protocol" for a greeting or an
    // EHLO reply that is cut off, malformed or refusing, before or after the upgrade.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"accept and close, imap", "imap", [](Peer& p) { p.close(); }, "protocol"},
      {"accept and close, smtp", "smtp", [](Peer& p) { p.close(); }, "protocol"},
      {"greeting cut off", "smtp",
       [](Peer& p) {
         // The dash promises a further line and this one has no line end either, so the close
         // falls inside the greeting.
         p.send("220-partial");
         p.close();
       },
       "protocol"},
      {"greeting not 220", "smtp", [](Peer& p) {
         p.send("554 go away\r\n");
         p.read_line();
       }, "protocol"},
      {"greeting malformed", "smtp", [](Peer& p) {
         p.send("22\r\n");
         p.read_line();
       }, "protocol"},
      {"EHLO refused", "smtp",
       [](Peer& p) {
         p.send("220 hi\r\n");
         p.expect("EHLO vantel\r\n");
         p.send("502 5.5.1 no\r\n");
         p.read_line();
       },
       "protocol"},
      {"STARTTLS refused", "smtp",
       [](Peer& p) {
         p.send("220 hi\r\n");
         p.expect("EHLO vantel\r\n");
         p.send("250 hi\r\n");
         p.expect("STARTTLS\r\n");
         // A refusal of STARTTLS is a "tls" failure, while the refused EHLO in the case before is
         // a "protocol" one: the kind depends on the command refused, not on the reply code alone.
         p.send("454 4.7.0 TLS not available\r\n");
         p.read_line();
       },
       "tls"},
      {"EHLO after TLS refused", "smtp",
       [](Peer& p) {
         p.send("220 hi\r\n");
         p.expect("EHLO vantel\r\n");
         p.send("250 hi\r\n");
         p.expect("STARTTLS\r\n");
         p.send("220 go\r\n");
         if (!p.start_tls()) return p.problem("handshake failed");
         p.expect("EHLO vantel\r\n");
         // The second EHLO, sent inside TLS, is checked like the first. The upgrade has worked by
         // now, so the failure counts as "protocol" again.
         p.send("421 4.3.0 bye\r\n");
         p.read_line();
       },
       "protocol"},
      {"implicit greeting not 220", "smtp",
       [](Peer& p) {
         if (!p.start_tls()) return p.problem("handshake failed");
         p.send("421 busy\r\n");
         p.read_line();
       },
       "protocol"},
      {"IMAP STARTTLS refused", "imap",
       [](Peer& p) {
         p.send("* OK hi\r\n");
         p.expect("s STARTTLS\r\n");
         // The untagged "* BAD" decides nothing; the relay reads on to the line that carries its
         // tag "s", and the NO there refuses the upgrade.
         p.send("* BAD noise\r\ns NO not now\r\n");
         p.read_line();
       },
       "tls"},
      {"IMAP STARTTLS answered BAD", "imap",
       [](Peer& p) {
         p.send("* OK hi\r\n");
         p.expect("s STARTTLS\r\n");
         p.send("s BAD unknown command\r\n");
         p.read_line();
       },
       "tls"},
      {"TLS handshake meets garbage", "imap",
       [](Peer& p) {
         p.send("* OK hi\r\n");
         p.expect("s STARTTLS\r\n");
         p.send("s OK go\r\n");
         // Five bytes are the header of a TLS record, so the relay's handshake has begun before
         // the garbage goes out. Sent together with "s OK go", the garbage could be dropped as a
         // clear leftover of the upgrade and never reach the handshake.
         p.read_exact(5);
         p.send("this is no TLS record\r\n");
         p.read_line();
       },
       "tls"},
      {"close during the handshake", "imap",
       [](Peer& p) {
         p.send("* OK hi\r\n");
         p.expect("s STARTTLS\r\n");
         p.send("s OK go\r\n");
         // The same wait as above, here so that the close falls inside the handshake. A close at
         // that point is "tls", whereas a close before the greeting is "protocol".
         p.read_exact(5);
         p.close();
       },
       "tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    // The step is the same for both protocols because no case gets as far as sending it.
    const JobRun r = run_job(c.protocol, {{"NOOP"}}, settings_for(server.port()));
    EXPECT_EQ(server.finish(), Problems{});
    EXPECT_EQ(r.outcome.error, c.error);
    EXPECT_TRUE(r.outcome.replies.empty());
  }
}

TEST(RelaySession, UnreachableAndProbe) {
  // A port on which nothing listens, so the connection is refused and no server script is needed.
  const std::uint16_t nothing = relay_test::closed_port();
  const JobRun r = run_job("imap", {{"a NOOP"}}, settings_for(nothing));
  EXPECT_EQ(r.outcome.error, "unreachable");
  EXPECT_LT(r.elapsed, 2500ms);

  const auto start = Clock::now();
  // The probe answers with the text "true" or "false", not with a bool. Only the port is set here;
  // the other settings keep their defaults.
  EXPECT_EQ(vantel::relay::probe_bridge({.port = nothing}), "false");
  EXPECT_LT(Clock::now() - start, 500ms);

  // The probe connects and closes without a word.
  Ending ending{};
  ScriptedServer server([&](Peer& peer) { ending = peer.ending(); });
  EXPECT_EQ(vantel::relay::probe_bridge({.port = server.port()}), "true");
  EXPECT_EQ(server.finish(), Problems{});
  // Eof rather than Data shows that the probe sent nothing before it closed.
  EXPECT_EQ(ending, Ending::Eof);
}

// ---- SMTP steps ----

TEST(RelaySession, SmtpReplyLines) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  // The code is the first three characters of a line read as a number, so "+25" passes as 25,
  // while "2x0", "-25" and lines with fewer than three characters do not. The text after the code
  // may be missing, and a bare LF ends a line as CR LF does. Later lines of a reply are checked
  // too: "xyz" after "250-first" fails the step.
  const std::vector<Case> cases = {
      {"250 ok\r\n", std::nullopt},
      {"250\r\n", std::nullopt},
      {"250\n", std::nullopt},
      {"+25 a sign counts\r\n", std::nullopt},
      {"2x0 letter in the second place\r\n", "protocol"},
      {"25\r\n", "protocol"},
      {"2\n", "protocol"},
      {"\r\n", "protocol"},
      {"abc\r\n", "protocol"},
      {"-25 no minus\r\n", "protocol"},
      {"250-first\r\nxyz\r\n", "protocol"},
      {"250-first\r\n", "timeout"},  // the last line never comes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](Peer& peer) {
      relay_test::smtp_starttls_opening(peer);
      peer.expect("NOOP\r\n");
      // The first step succeeds in each case, which leaves a finished reply that must outlive the
      // failure of the second.
      peer.send("250 2.0.0 Ok\r\n");
      peer.expect("RSET\r\n");
      peer.send(c.reply);
      // Keeps the connection open after the reply. If it closed here, the case whose last line
      // never comes would end in "protocol" instead of "timeout".
      peer.ending();
    });
    // The socket time-out is cut to 500 ms because the last case has to wait it out.
    const JobRun r = run_job("smtp", {{"NOOP"}, {"RSET"}}, settings_for(server.port(), 300ms, 500ms));
    EXPECT_EQ(server.finish(), Problems{});
    EXPECT_EQ(r.outcome.error, c.error);
    if (c.error) {
      // The failing step's bytes are dropped, the finished step stays.
      EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"250 2.0.0 Ok\r\n"}));
    } else {
      EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"250 2.0.0 Ok\r\n", c.reply}));
    }
  }
}

TEST(RelaySession, SmtpRefusalEndsTheRunWithItsReply) {
  Ending ending{};
  ScriptedServer server([&](Peer& peer) {
    relay_test::smtp_implicit_opening(peer);
    peer.expect("MAIL FROM:<a@x.test>\r\n");
    peer.send("250 2.1.0 Ok\r\n");
    peer.expect("RCPT TO:<b@x.test>\r\n");
    peer.send("250 2.1.5 Ok\r\n");
    peer.expect("RCPT TO:<nobody@x.test>\r\n");
    // A refusal in two lines: the relay must read both before it stops, and the whole reply is
    // handed on.
    peer.send("550-5.1.1 no such user\r\n550 5.1.1 really\r\n");
    ending = peer.ending();
  });
  const JobRun r = run_job("smtp",
                        {{"MAIL FROM:<a@x.test>"}, {"RCPT TO:<b@x.test>"}, {"RCPT TO:<nobody@x.test>"}, {"DATA"},
                         {"QUIT"}},
                        settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  // A refused step is an answer, not an error: the caller finds the refusal in the last reply and
  // sees from the number of replies, three for five steps, where the run stopped.
  EXPECT_EQ(r.outcome.error, std::nullopt);
  ASSERT_EQ(r.outcome.replies.size(), 3u);
  EXPECT_EQ(r.outcome.replies[2], "550-5.1.1 no such user\r\n550 5.1.1 really\r\n");
  EXPECT_EQ(ending, Ending::Eof) << "a step after the refusal was sent";
}

TEST(RelaySession, TimeoutInStepThreeKeepsTheFirstTwo) {
  ScriptedServer server([](Peer& peer) {
    relay_test::smtp_starttls_opening(peer);
    for (int i = 1; i <= 2; ++i) {
      peer.expect("NOOP " + std::to_string(i) + "\r\n");
      peer.send("250 ok " + std::to_string(i) + "\r\n");
    }
    peer.expect("NOOP 3\r\n");
    // Returns when the relay gives up after its 600 ms time-out and hangs up. Until then the
    // connection is open, so the relay meets silence rather than a close.
    peer.ending();  // never answers
  });
  const JobRun r = run_job("smtp", {{"NOOP 1"}, {"NOOP 2"}, {"NOOP 3"}, {"NOOP 4"}, {"NOOP 5"}},
                        settings_for(server.port(), 300ms, 600ms));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, "timeout");
  // Replies stand in step order, so two of them mean that the third step is the one that failed;
  // steps four and five are not reached.
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"250 ok 1\r\n", "250 ok 2\r\n"}));
}

TEST(RelaySession, FortyStepsRun) {
  ScriptedServer server([](Peer& peer) {
    relay_test::smtp_starttls_opening(peer);
    for (int i = 0; i < 40; ++i) {
      peer.expect("NOOP\r\n");
      // Each reply carries its number, so a lost or doubled reply would shift the last one checked
      // below.
      peer.send("250 ok " + std::to_string(i) + "\r\n");
    }
  });
  // Forty is the most steps a job may have; a job of 41 is refused before it connects.
  const JobRun r = run_job("smtp", Steps(40, {"NOOP"}), settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  ASSERT_EQ(r.outcome.replies.size(), 40u);
  EXPECT_EQ(r.outcome.replies[39], "250 ok 39\r\n");
}

TEST(RelaySession, EmptyStepsOpenAndCloseOnly) {
  struct Case {
    std::string name;
    std::string protocol;
    // A plain function pointer is enough, as the openings are free functions that capture nothing.
    void (*opening)(Peer&);
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"imap starttls", "imap", relay_test::imap_starttls_opening, 300ms},
      {"imap implicit", "imap", relay_test::imap_implicit_opening, 300ms},
      {"smtp starttls", "smtp", relay_test::smtp_starttls_opening, 300ms},
      {"smtp implicit", "smtp", relay_test::smtp_implicit_opening, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ending ending{};
    ScriptedServer server([&](Peer& peer) {
      c.opening(peer);
      ending = peer.ending();
    });
    // In the two implicit cases the server stays silent at first, so the relay spends the whole
    // 300 ms before it starts TLS; in the STARTTLS cases the greeting ends the wait early.
    const JobRun r = run_job(c.protocol, {}, settings_for(server.port(), c.wait));
    EXPECT_EQ(server.finish(), Problems{});
    EXPECT_EQ(r.outcome.error, std::nullopt);
    EXPECT_TRUE(r.outcome.replies.empty());
    // No QUIT or LOGOUT, and no TLS close alert.
    EXPECT_EQ(ending, Ending::Eof);
  }
}

// ---- IMAP steps ----

TEST(RelaySession, ImapLiteralsAreTakenWhole) {
  // Literals hold line ends and text that looks like the tagged response;
  // they arrive a few bytes at a time.
  const std::string response =
      "* 1 FETCH (BODY[] {12}\r\na1 OK fake\r\n)\r\n"
      "* 2 FETCH (BODY[] {5}\r\nhello)\r\n"
      "* 3 FETCH (BODY[] {0}\r\n)\r\n"
      "* 4 FETCH (A {3}\r\nx\ny B {2+}\r\n\r\n)\r\n"
      "a1 OK Fetch completed\r\n";
  // The first literal is the trap: "a1 OK fake" and its CR LF are exactly the 12 bytes announced.
  // A reader that looked for line starts inside the literal would take them for the tagged
  // response and end the step there. The fourth response puts two literals in one line, the second
  // written {2+}.
  ScriptedServer server([&](Peer& peer) {
    relay_test::imap_starttls_opening(peer);
    peer.expect("a1 FETCH 1:4 BODY[]\r\n");
    for (std::size_t i = 0; i < response.size(); i += 3) {
      peer.send(response.substr(i, 3));
      // The index goes up in threes, so this pauses once every 30 bytes and lets the pieces arrive
      // in separate reads instead of one.
      if (i % 30 == 0) std::this_thread::sleep_for(1ms);
    }
    // The next command may come only after the real tagged line. Had the step ended early, the
    // rest of the response would have been taken as the reply to a2.
    peer.expect("a2 LOGOUT\r\n");
    peer.send("* BYE\r\na2 OK\r\n");
  });
  const JobRun r = run_job("imap", {{"a1 FETCH 1:4 BODY[]"}, {"a2 LOGOUT"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{response, "* BYE\r\na2 OK\r\n"}));
}

TEST(RelaySession, LiteralsLongerThanAReadEndMidRead) {
  // Each literal spans many reads, and the read that ends it brings what
  // follows: the rest of its line, the next response and its literal.
  const auto body = [](std::size_t size, char seed) {
    // Repeats a 20-byte block: 19 bytes that look like a tagged response announcing a literal,
    // then a letter that changes with the length so far. With seed 'a' the letters start a, u, r
    // (0, 20 and 40 modulo 23), and the pattern repeats after 460 bytes, so bytes lost or doubled
    // within that distance show in the comparison.
    std::string b;
    while (b.size() < size) b += std::string("a1 OK not yet {7}\r\n") + static_cast<char>(seed + b.size() % 23);
    // The loop stops at or past the wanted size; the cut makes the length exactly the one the
    // literal announces.
    b.resize(size);
    return b;
  };
  // A TLS record carries at most 16384 bytes of content, so the first literal needs at least five
  // records and the second at least three. Neither length is a multiple of that size.
  const std::string response = "* 1 FETCH (BODY[] {70001}\r\n" + body(70001, 'a') +
                               ")\r\n* 2 FETCH (BODY[] {40013}\r\n" + body(40013, 'A') + ")\r\na1 OK done\r\n";
  ScriptedServer server([&](Peer& peer) {
    relay_test::imap_starttls_opening(peer);
    peer.expect("a1 FETCH 1:2 BODY[]\r\n");
    peer.send(response);
    peer.expect("a2 NOOP\r\n");
    peer.send("a2 OK\r\n");
  });
  const JobRun r = run_job("imap", {{"a1 FETCH 1:2 BODY[]"}, {"a2 NOOP"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  ASSERT_EQ(r.outcome.replies.size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure does not print more than 110,000 bytes twice.
  EXPECT_TRUE(r.outcome.replies[0] == response);
  EXPECT_EQ(r.outcome.replies[1], "a2 OK\r\n");
}

TEST(RelaySession, TagsMatchExactly) {
  Ending ending{};
  ScriptedServer server([&](Peer& peer) {
    relay_test::imap_implicit_opening(peer);
    peer.expect("A1 NOOP\r\n");
    // Three lines come close to the tag: "A10" begins with it, "a1" differs in case, and "* OK A1
    // OK" holds it further on. The fourth ends the step, since the tag is compared exactly but the
    // OK after it in any case.
    peer.send("A10 OK not this one\r\na1 OK nor this\r\n* OK A1 OK\r\nA1 ok done\r\n");
    peer.expect("A2 SELECT x\r\n");
    // A NO ends the run as an SMTP refusal does: the reply is kept, no error is set, and A3 is not
    // sent.
    peer.send("A2 NO no such mailbox\r\n");
    ending = peer.ending();
  });
  const JobRun r = run_job("imap", {{"A1 NOOP"}, {"A2 SELECT x"}, {"A3 NOOP"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  EXPECT_EQ(r.outcome.replies,
            (std::vector<std::string>{"A10 OK not this one\r\na1 OK nor this\r\n* OK A1 OK\r\nA1 ok done\r\n",
                                      "A2 NO no such mailbox\r\n"}));
  EXPECT_EQ(ending, Ending::Eof) << "A3 was sent after a refusal";
}

TEST(RelaySession, ContinuationsSendTheNextPiece) {
  Ending ending{};
  ScriptedServer server([&](Peer& peer) {
    relay_test::imap_starttls_opening(peer);
    peer.expect("a1 APPEND INBOX {5}\r\n");
    // The untagged line does not release the next piece; the "+" line does, whatever text follows
    // it.
    peer.send("* 1 EXISTS\r\n+ OK\r\n");
    // The literal is the five bytes of "hello"; the CR LF that the relay puts after each piece
    // ends the APPEND command behind it.
    peer.expect("hello\r\n");
    peer.send("a1 OK [APPENDUID 1 1] Append completed\r\n");
    // A "+" after the last piece is not a request for more.
    peer.expect("a2 AUTHENTICATE PLAIN\r\n");
    peer.send("+ \r\n");
    peer.expect("AGEAYg==\r\n");
    // With no piece left the relay sends nothing for this "+" and reads on until the tagged NO.
    peer.send("+ more?\r\na2 NO [AUTHENTICATIONFAILED] wrong\r\n");
    ending = peer.ending();
  });
  const JobRun r = run_job("imap", {{"a1 APPEND INBOX {5}", "hello"}, {"a2 AUTHENTICATE PLAIN", "AGEAYg=="}, {"a3 NOOP"}},
                        settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  // One reply covers the whole step: everything received across its pieces, continuation lines
  // included, in the order it came.
  EXPECT_EQ(r.outcome.replies,
            (std::vector<std::string>{"* 1 EXISTS\r\n+ OK\r\na1 OK [APPENDUID 1 1] Append completed\r\n",
                                      "+ \r\n+ more?\r\na2 NO [AUTHENTICATIONFAILED] wrong\r\n"}));
  EXPECT_EQ(ending, Ending::Eof);
}

TEST(RelaySession, AppendRefusedAfterItsFirstPiece) {
  Ending ending{};
  ScriptedServer server([&](Peer& peer) {
    relay_test::imap_starttls_opening(peer);
    peer.expect("a1 APPEND NoSuchBox {5}\r\n");
    // The tagged line comes where a "+" was possible, so the relay has to look for both while a
    // piece is still waiting to be sent.
    peer.send("a1 NO [TRYCREATE] Mailbox doesn't exist\r\n");
    // Neither the literal nor the next step may follow.
    ending = peer.ending();
  });
  const JobRun r = run_job("imap", {{"a1 APPEND NoSuchBox {5}", "hello"}, {"a2 NOOP"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, std::nullopt);
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"a1 NO [TRYCREATE] Mailbox doesn't exist\r\n"}));
  EXPECT_EQ(ending, Ending::Eof);
}

TEST(RelaySession, EmptyTagReachedMidJob) {
  // The tag is the text before the first space, so a leading space and an empty piece both give an
  // empty tag. The step itself is not empty, as it has one piece, and so the limits let the job
  // through; the fault is found when its turn comes.
  for (const std::string bad : {" a2 NOOP", ""}) {
    SCOPED_TRACE("piece '" + bad + "'");
    ScriptedServer server([](Peer& peer) {
      relay_test::imap_starttls_opening(peer);
      peer.expect("a1 NOOP\r\n");
      peer.send("a1 OK\r\n");
      if (peer.ending() != Ending::Eof) peer.problem("something was sent after a1");
    });
    const JobRun r = run_job("imap", {{"a1 NOOP"}, {bad}, {"a3 NOOP"}}, settings_for(server.port()));
    EXPECT_EQ(server.finish(), Problems{});
    EXPECT_EQ(r.outcome.error, "job");
    // Unlike a job refused at reading, this one has already run a step, and that reply is returned
    // along with the error.
    EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"a1 OK\r\n"}));
  }
}

TEST(RelaySession, PeerClosingMidReplyIsProtocol) {
  ScriptedServer server([](Peer& peer) {
    relay_test::imap_implicit_opening(peer);
    peer.expect("a1 NOOP\r\n");
    peer.send("a1 OK\r\n");
    peer.expect("a2 FETCH 1 BODY[]\r\n");
    // Announces 100 bytes and sends 11, so the close comes while the relay is owed 89 more.
    peer.send("* 1 FETCH (BODY[] {100}\r\nonly a part");
    peer.close();
  });
  const JobRun r = run_job("imap", {{"a1 NOOP"}, {"a2 FETCH 1 BODY[]"}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  // A peer that closes gives "protocol", one that merely falls silent gives "timeout". The partial
  // reply to a2 is dropped in either case.
  EXPECT_EQ(r.outcome.error, "protocol");
  EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"a1 OK\r\n"}));
}

TEST(RelaySession, WritingToAClosedConnectionIsProtocol) {
  // The peer is gone while a large piece is being written: the write fails
  // (no SIGPIPE ends the process) and the job reports it.
  ScriptedServer server([](Peer& peer) {
    relay_test::smtp_implicit_opening(peer);
    peer.close();
  });
  // Eight MiB is far more than a socket normally buffers, so the relay is still writing when the
  // peer goes away.
  const JobRun r = run_job("smtp", {{std::string(8 << 20, 'x')}}, settings_for(server.port()));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, "protocol");
  EXPECT_TRUE(r.outcome.replies.empty());
}

// ---- Limits and the deadline ----

TEST(RelaySession, LiteralAboveTheLimitFailsBeforeItIsRead) {
  ScriptedServer server([](Peer& peer) {
    relay_test::imap_starttls_opening(peer);
    peer.expect("a1 FETCH 1 BODY[]\r\n");
    // One byte over the limit by the announcement alone, before a byte of the literal exists.
    peer.send("* 1 FETCH (BODY[] {" + std::to_string(REPLY_LIMIT + 1) + "}\r\n");
    peer.ending();  // not a byte of the literal is sent
  });
  const JobRun r = run_job("imap", {{"a1 FETCH 1 BODY[]"}}, settings_for(server.port(), 300ms, 5000ms));
  EXPECT_EQ(server.finish(), Problems{});
  EXPECT_EQ(r.outcome.error, "too_large");
  // The socket time-out is 5 s, so an answer within 3 s can only come from the announced size.
  EXPECT_LT(r.elapsed, 3000ms) << "waited for literal bytes";
}

TEST(RelaySession, WhatArrivesBetweenPiecesIsBoundedByTheLimit) {
  // Everything from one piece to the next counts: the literal's line, its
  // bytes, the closing line and the tagged response.
  const auto exchange = [](std::size_t total) {
    const std::string tagged = "a1 OK done\r\n";
    const std::string close = ")\r\n";
    // A stand-by text with seven digits, used for its length alone. The check below fails if the
    // real length does not have seven digits as well.
    std::string head = "* 1 FETCH (BODY[] {0000000}\r\n";
    const std::size_t n = total - head.size() - close.size() - tagged.size();
    head = "* 1 FETCH (BODY[] {" + std::to_string(n) + "}\r\n";
    EXPECT_EQ(head.size() + n + close.size() + tagged.size(), total);
    std::string body(n, 'm');
    for (std::size_t i = 76; i < n; i += 78) body[i] = '\n';
    return head + body + close + tagged;
  };
  // The closing line has 3 bytes and the tagged one 12, so in the larger exchange the literal ends
  // 14 bytes below the limit. It is accepted when announced, and the limit is passed only at the
  // last byte of the tagged line.
  for (const std::size_t total : {REPLY_LIMIT, REPLY_LIMIT + 1}) {
    SCOPED_TRACE(total);
    const std::string response = exchange(total);
    ScriptedServer server([&](Peer& peer) {
      relay_test::imap_implicit_opening(peer);
      peer.expect("a1 FETCH 1 BODY[]\r\n");
      peer.send(response);
      peer.ending();
    });
    const JobRun r = run_job("imap", {{"a1 FETCH 1 BODY[]"}}, settings_for(server.port()));
    EXPECT_EQ(server.finish(), Problems{});
    if (total == REPLY_LIMIT) {
      EXPECT_EQ(r.outcome.error, std::nullopt);
      ASSERT_EQ(r.outcome.replies.size(), 1u);
      EXPECT_TRUE(r.outcome.replies[0] == response);
    } else {
      EXPECT_EQ(r.outcome.error, "too_large");
    }
  }
}

TEST(RelaySession, OverlongLinesAndReplies) {
  struct Case {
    std::string name;
    std::string protocol;
    std::string flood;
  };
  // Each line adds 1002 bytes and the loop goes on until the limit is passed. All of them have the
  // dash after the code, so the reply never ends by itself.
  std::string lines;
  while (lines.size() <= REPLY_LIMIT) lines += "250-" + std::string(996, 'e') + "\r\n";
  // The untagged lines are 1002 bytes long too. None of them is near the limit alone; it is their
  // sum before the tagged response that counts.
  std::string untagged;
  while (untagged.size() <= REPLY_LIMIT) untagged += "* OK " + std::string(995, 'u') + "\r\n";
  const std::vector<Case> cases = {
      {"a line without LF", "imap", std::string(REPLY_LIMIT + 1, 'x')},
      {"an SMTP reply of many lines", "smtp", lines},
      {"untagged responses before the tagged one", "imap", untagged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Peer& peer) {
      if (c.protocol == "imap") {
        relay_test::imap_starttls_opening(peer);
      } else {
        relay_test::smtp_starttls_opening(peer);
      }
      // Takes the command unread, as "x1 NOOP" serves both protocols: for IMAP it supplies the
      // tag, for SMTP it is just a line to send.
      peer.read_line();
      peer.send(c.flood);
      peer.ending();
    });
    const JobRun r = run_job(c.protocol, {{"x1 NOOP"}}, settings_for(server.port()));
    EXPECT_EQ(server.finish(), Problems{});
    EXPECT_EQ(r.outcome.error, "too_large");
  }
}

TEST(RelaySession, DeadlinePassesWhileTheServerKeepsSending) {
  for (const std::string protocol : {"imap", "smtp"}) {
    SCOPED_TRACE(protocol);
    ScriptedServer server([&](Peer& peer) {
      if (protocol == "imap") {
        relay_test::imap_implicit_opening(peer);
      } else {
        relay_test::smtp_implicit_opening(peer);
      }
      peer.read_line();
      // A steady stream that never ends the reply.
      const std::string line = protocol == "imap" ? "* 1 EXISTS\r\n" : "250-still going\r\n";
      // Stops the script after 8 s if the relay should stay connected; normally it ends sooner,
      // when a send fails because the relay has hung up.
      const auto until = Clock::now() + 8s;
      while (Clock::now() < until && peer.send(line)) std::this_thread::sleep_for(10ms);
    });
    // A line arrives about every 10 ms, so no single read comes near the 5 s socket time-out. The
    // deadline of 1200 ms is what can end this job.
    RelaySettings settings = settings_for(server.port(), 300ms, 5000ms);
    settings.job_deadline = 1200ms;
    const JobRun r = run_job(protocol, {{"a1 IDLE"}}, settings);
    server.finish();
    EXPECT_EQ(r.outcome.error, "timeout");
    // The lines received so far belong to an unfinished reply and are not returned.
    EXPECT_TRUE(r.outcome.replies.empty());
    EXPECT_GE(r.elapsed, 1200ms);
    EXPECT_LT(r.elapsed, 3000ms);
  }
}

TEST(RelaySession, ASlowReaderIsWaitedForWhileBytesMove) {
  // The bridge takes a large message in slices, never pausing as long as the socket
  // time-out, and takes ten times that for the whole: the write goes on as long as bytes
  // move. A reader that stops taking bytes fails the write once the time-out passes
  // without one.
  constexpr std::size_t MESSAGE = 12u << 20;
  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "stops reading" : "reads slowly");
    std::size_t taken = 0;
    bool paused = false;
    ScriptedServer server([&](Peer& peer) {
      // Little held in the kernel unread: the bridge takes the message as it reads it.
      peer.set_receive_buffer(128 << 10);
      relay_test::smtp_implicit_opening(peer);
      // The relay ends the piece with CR LF, hence two bytes more than the message.
      while (taken < MESSAGE + 2) {
        const std::size_t n = std::min<std::size_t>(256 << 10, MESSAGE + 2 - taken);
        // Fails when the relay has given up and closed, and ends the script without an answer. The
        // reader that stops is expected to end here.
        if (!peer.read_exact(n)) return;
        taken += n;
        // 256 KiB every 100 ms: about 5 s for the message, 0.1 s between slices. The
        // reader that stops pauses for two time-outs once; the relay is gone after it.
        if (!stops || taken <= (4u << 20)) {
          // Twelve MiB in slices of 256 KiB are 48 slices, and the closing CR LF makes one more:
          // 49 pauses of 100 ms, each a tenth of the 1 s time-out.
          std::this_thread::sleep_for(100ms);
        } else if (!paused) {
          std::this_thread::sleep_for(2000ms);
          // One pause is enough. After it the script drains what the kernel still holds without
          // waiting, until the read fails.
          paused = true;
        }
      }
      peer.send("250 taken\r\n");
      peer.ending();
    });
    const JobRun r = run_job("smtp", {{std::string(MESSAGE, 'm')}}, settings_for(server.port(), 300ms, 1000ms));
    server.finish();
    if (stops) {
      EXPECT_EQ(r.outcome.error, "timeout");
      // The script has read all that reached it after the relay gave up, so a smaller count means
      // that the relay really broke off within the message.
      EXPECT_LT(taken, MESSAGE);
    } else {
      EXPECT_EQ(r.outcome.error, std::nullopt);
      EXPECT_EQ(r.outcome.replies, (std::vector<std::string>{"250 taken\r\n"}));
      EXPECT_EQ(taken, MESSAGE + 2);
    }
  }
}

TEST(RelaySession, TheDeadlineRunsFromWhenTheJobWasAsked) {
  // A job whose deadline passed while it waited answers "timeout" and never connects;
  // one with a little of it left gets only that little, however long its own time-outs.
  ScriptedServer server([](Peer& peer) { peer.ending(); });  // silent: never greets, never handshakes
  // Both waits are 5 s, longer than the 2 s deadline, so neither can be what ends the second job.
  RelaySettings settings = settings_for(server.port(), 5000ms, 5000ms);
  settings.job_deadline = 2000ms;
  const std::string job = relay_test::job_text("imap", {{"a1 NOOP"}});
  // The third argument is the moment the job was asked for. Two seconds back is exactly the
  // deadline, so no time is left when the run starts.
  const auto late = relay_test::read_result(vantel::relay::run_relay_job(job, settings, Clock::now() - 2000ms));
  EXPECT_EQ(late.error, "timeout");
  // Checked before the second job runs, since the same server then counts that job's connection.
  EXPECT_EQ(server.accepted(), 0);
  const auto start = Clock::now();
  // Of the 2000 ms, 1600 are gone, which leaves 400 ms; the bounds below allow 350 to 1500 ms.
  const auto left = relay_test::read_result(vantel::relay::run_relay_job(job, settings, start - 1600ms));
  const auto elapsed = Clock::now() - start;
  server.finish();
  EXPECT_EQ(left.error, "timeout");
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 1500ms);  // its own first-byte wait and time-outs are 5 s each
}

TEST(RelaySession, TricklingHandshakeRunsOutOfTime) {
  // A peer that sends its handshake a byte at a time never lets one read wait out
  // the socket time-out: it is slow but moving, and the job's deadline ends it.
  ScriptedServer server([](Peer& peer) {
    const auto header = peer.read_exact(5);
    if (!header) return peer.problem("no ClientHello");
    // The last two bytes of the header hold the record's length, high byte first: 0x02 and 0x00
    // give 512. The casts keep a byte of 0x80 or more from turning negative where char is signed.
    const std::size_t len = (static_cast<unsigned char>((*header)[3]) << 8) | static_cast<unsigned char>((*header)[4]);
    peer.read_exact(len);
    // The length is given because the last byte is NUL and would end a plain literal early. The
    // header announces 0x4000, or 16384 bytes, which at one byte per 100 ms would take about 27
    // minutes.
    peer.send(std::string("\x16\x03\x03\x40\x00", 5));  // a full-size handshake record follows...
    const auto until = Clock::now() + 6s;
    while (Clock::now() < until && peer.send("\x02")) std::this_thread::sleep_for(100ms);  // ...slowly
  });
  // The 500 ms time-out is five times the gap between two bytes, so it should not run out while
  // the peer keeps sending.
  auto settings = settings_for(server.port(), 200ms, 500ms);
  settings.job_deadline = 2000ms;
  const JobRun r = run_job("imap", {{"a1 NOOP"}}, settings);
  server.finish();
  EXPECT_EQ(r.outcome.error, "timeout");
  EXPECT_GE(r.elapsed, 1900ms);
  EXPECT_LT(r.elapsed, 3500ms);
}

// ---- Side by side ----

TEST(RelaySession, JobsRunSideBySide) {
  constexpr int JOBS = 6;
  ScriptedServer server(
      [](Peer& peer) {
        relay_test::imap_starttls_opening(peer);
        const auto line = peer.read_line();
        if (!line) return peer.problem("no command");
        // The number after the tag's first letter sets the delay: number 0 waits 40 * 6 = 240 ms
        // and number 5 waits 40 ms, so answers come in the reverse order of the numbers.
        const std::string tag = line->substr(0, line->find(' '));
        // The first jobs answer last.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * (JOBS - std::stoi(tag.substr(1)))));
        // The tag stands in both lines, so a reply handed to the wrong job would show in its
        // untagged line too.
        peer.send("* job " + tag + "\r\n" + tag + " OK\r\n");
      },
      JOBS, /*parallel=*/true);
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<std::string> results(JOBS);
  std::vector<std::thread> threads;
  for (int i = 0; i < JOBS; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // results and the server are shared by reference.
    threads.emplace_back([&, i] {
      const std::string tag = relay_test::numbered("t", i);
      results[static_cast<std::size_t>(i)] =
          vantel::relay::run_relay_job(relay_test::job_text("imap", {{tag + " NOOP"}}), settings_for(server.port()));
    });
  }
  // Joining comes before the results are read: it makes the threads' writes visible here, and a
  // thread still joinable when destroyed would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.finish(), Problems{});
  for (int i = 0; i < JOBS; ++i) {
    const std::string tag = relay_test::numbered("t", i);
    const Outcome o = relay_test::read_result(results[static_cast<std::size_t>(i)]);
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_EQ(o.replies, (std::vector<std::string>{"* job " + tag + "\r\n" + tag + " OK\r\n"}));
  }
}

}  // namespace
