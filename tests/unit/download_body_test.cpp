/*
 * Checks two decisions about whether a download arrived whole. length_check picks the way to tell
 * from the announced length and the content coding, and cut_short compares an announced length
 * with the bytes that arrived.
 */
#include <gtest/gtest.h>

#include "download/download_body.h"

using namespace vantel::download;

TEST(DownloadBody, HowCompletenessIsTold) {
  struct Case {
    std::optional<std::uint64_t> announced;
    const char* coding;
    LengthCheck want;
  };
  // The written bytes are compared only if a length was announced and the coding list names
  // nothing but identity, ignoring case, spaces and empty entries. One other coding anywhere in
  // the list is enough to change the answer. An announced 0 is still an announcement, unlike
  // nullopt.
  const Case cases[] = {
      {100, "", LengthCheck::WrittenCount},
      {100, "identity", LengthCheck::WrittenCount},
      {100, " Identity ,IDENTITY", LengthCheck::WrittenCount},
      {100, ",", LengthCheck::WrittenCount},
      {100, "gzip", LengthCheck::OwnTransfer},
      {100, "x-gzip", LengthCheck::OwnTransfer},
      {100, "deflate", LengthCheck::OwnTransfer},
      {100, "br", LengthCheck::OwnTransfer},
      {100, "zstd", LengthCheck::OwnTransfer},
      {100, "x-unknown", LengthCheck::OwnTransfer},  // passed on as sent, or not: not ours to guess
      {100, "identity, gzip", LengthCheck::OwnTransfer},
      {100, "gzip, identity", LengthCheck::OwnTransfer},
      {100, "identityx", LengthCheck::OwnTransfer},
      {std::nullopt, "", LengthCheck::None},
      {std::nullopt, "gzip", LengthCheck::None},
      {0, "gzip", LengthCheck::OwnTransfer},
  };
  for (const auto& c : cases)
    EXPECT_EQ(length_check(c.announced, c.coding), c.want)
        << "'" << c.coding << "' announced " << (c.announced ? std::to_string(*c.announced) : "none");
}

TEST(DownloadBody, ShortOnlyBelowTheAnnouncedLength) {
  struct Case {
    std::optional<std::uint64_t> announced;
    std::uint64_t arrived;
    bool want;
  };
  // More bytes than announced is not short, and without an announcement nothing is. The UINT64_MAX
  // row would catch a comparison that overflows.
  const Case cases[] = {
      {100000, 1000, true}, {100000, 99999, true}, {100000, 100000, false}, {100000, 100001, false},
      {1, 0, true},         {0, 0, false},         {std::nullopt, 0, false}, {UINT64_MAX, UINT64_MAX - 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_short(c.announced, c.arrived), c.want) << c.arrived;
}
