#include <gtest/gtest.h>

#include <string>

#include "common/result.h"

namespace {

enum class Kind { Unset, Broken };

TEST(Result, ErrorOfASuccessIsEmptyNotUndefined) {
  const vantel::Status<> done;
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.error(), "");
  const vantel::Result<int> value = 7;
  EXPECT_EQ(value.error(), "");
  const vantel::Status<Kind> kind_done;
  EXPECT_EQ(kind_done.error(), Kind::Unset);

  const vantel::Status<> failed = vantel::fail(std::string("disk full"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "disk full");
  const vantel::Result<int, Kind> broken = vantel::fail(Kind::Broken);
  EXPECT_EQ(broken.error(), Kind::Broken);
}

}  // namespace
