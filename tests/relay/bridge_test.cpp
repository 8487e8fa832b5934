// The relay's public entry points, which always talk to the bridge's own
// ports (IMAP 1143, SMTP 1025); the fixture runs Dovecot and the SMTP server
// there in STARTTLS mode.
#include <gtest/gtest.h>

#include <string>

#include "relay/job.h"
#include "relay/relay.h"
#include "support.h"

namespace {

TEST(RelayBridge, ProbeAndJobsUseTheBridgePorts) {
  EXPECT_EQ(vantel::relay::probe_bridge(), "true");

  const auto imap = relay_test::read_result(vantel::relay::run_relay_job(
      relay_test::job_text("imap", {{"a1 LOGIN relay relaypass"}, {"a2 NOOP"}, {"a3 LOGOUT"}})));
  EXPECT_TRUE(imap.well_formed);
  EXPECT_EQ(imap.error, std::nullopt);
  ASSERT_EQ(imap.replies.size(), 3u);
  EXPECT_TRUE(imap.replies[1].starts_with("a2 OK ")) << imap.replies[1];

  const auto smtp = relay_test::read_result(
      vantel::relay::run_relay_job(relay_test::job_text("smtp", {{"NOOP"}, {"QUIT"}})));
  EXPECT_EQ(smtp.error, std::nullopt);
  ASSERT_EQ(smtp.replies.size(), 2u);
  EXPECT_TRUE(smtp.replies[0].starts_with("250 ")) << smtp.replies[0];
  EXPECT_TRUE(smtp.replies[1].starts_with("221 ")) << smtp.replies[1];
}

}  // namespace
