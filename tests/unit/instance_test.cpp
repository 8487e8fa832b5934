/*
 * Checks how a launch decides its role from what registering found, and the line printed when it
 * gives way to an instance that does not answer. Both functions are called with plain values, so
 * no bus or second process is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/instance.h"

using namespace vantel;

TEST(Instance, RoleFromWhatRegisteringFound) {
  struct Case {
    const char* what;
    InstanceFacts facts;
    InstanceRole want;
  };
  // Without a session bus the role is alone, even if registering reported primary. After a failed
  // registration an owner still present means refuse on either attempt; with the owner gone, the
  // first attempt leads to a retry and the second to alone, so the retry happens once.
  for (const Case& c : std::vector<Case>{
           {"the first launch", {true, Registration::primary, false, 1}, InstanceRole::primary},
           {"a later launch, answered", {true, Registration::remote, false, 1}, InstanceRole::hand_over},
           {"the primary is stopped", {true, Registration::failed, true, 1}, InstanceRole::refuse},
           {"still no answer on the retry", {true, Registration::failed, true, 2}, InstanceRole::refuse},
           {"the owner ended meanwhile", {true, Registration::failed, false, 1}, InstanceRole::retry},
           {"the id free but refused twice", {true, Registration::failed, false, 2}, InstanceRole::alone},
           {"the primary on the retry", {true, Registration::primary, false, 2}, InstanceRole::primary},
           {"no session bus", {false, Registration::failed, false, 1}, InstanceRole::alone},
           {"no session bus, GApplication's lone primary", {false, Registration::primary, false, 1},
            InstanceRole::alone},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(instance_role(c.facts), c.want);
  }
}

TEST(Instance, TheRefusedLineNamesTheOwnerAndTheWait) {
  // The wait is given in milliseconds and shown in seconds, with a fraction only where needed:
  // 5000 gives "5 s", 2500 gives "2.5 s". An unknown pid drops the whole bracket.
  EXPECT_EQ(refused_line(4242, 5000), "vantel: the running instance (pid 4242) did not answer within 5 s; not starting a second one");
  EXPECT_EQ(refused_line(std::nullopt, 2500), "vantel: the running instance did not answer within 2.5 s; not starting a second one");
}
