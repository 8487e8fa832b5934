/*
 * Checks that a success reports an empty or zero error, and that TRY and TRY_ASSIGN leave the
 * enclosing function at the first failure. Small helpers chain three checks and log each one
 * passed, so the log shows where the function returned.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/result.h"

namespace {

// Unset comes first and so has the value zero, which is what a successful status reports as its
// error.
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

vantel::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return vantel::fail(std::string("not a digit: ") + c);
  return c - '0';
}

vantel::Status<> check_even(int n) {
  if (n % 2) return vantel::fail(std::string("odd"));
  return {};
}

// Two digits, each checked: the first failure in order is the one returned.
vantel::Result<int> even_pair(const std::string& s, std::string& steps) {
  TRY_ASSIGN(const int a, parse_digit(s.at(0)));
  // A letter is added only once the step before it has succeeded. For "37" the 3 parses and adds
  // "a", then the check for even fails, so the log stays "a" and the 7 is not read.
  steps += "a";
  TRY(check_even(a));
  steps += "e";
  TRY_ASSIGN(int b, parse_digit(s.at(1)));
  steps += "b";
  return a * 10 + b;
}

TEST(Result, TryReturnsTheFirstFailureAndBindsValues) {
  const struct {
    const char* text;
    int value;
    const char* error;
    const char* steps;
  } cases[] = {
      {"47", 47, "", "aeb"},
      {"x7", 0, "not a digit: x", ""},
      {"37", 0, "odd", "a"},
      {"4y", 0, "not a digit: y", "ae"},
  };
  for (const auto& c : cases) {
    std::string steps;
    const auto r = even_pair(c.text, steps);
    // An empty error text marks the rows that should succeed.
    EXPECT_EQ(r.ok(), *c.error == 0) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
    EXPECT_EQ(steps, c.steps) << c.text;
  }
  // A named result is read, not moved from.
  const vantel::Result<std::string> named = std::string("kept");
  // The return type is spelled out because the macro may return a failure while the last line
  // returns a plain string.
  auto copy = [&]() -> vantel::Result<std::string> {
    TRY_ASSIGN(std::string s, named);
    return s;
  };
  EXPECT_EQ(*copy(), "kept");
  EXPECT_EQ(*named, "kept");
}

}  // namespace
