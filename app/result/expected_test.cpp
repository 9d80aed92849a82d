#include "app/result/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tamrix {
namespace {

// Value and error of the same type stay apart: only Fail makes an error.
TEST(Expected, SameTypeForValueAndError) {
  Expected<std::string, std::string> v = std::string("value");
  Expected<std::string, std::string> e = Fail(std::string("error"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "value");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(Expected, MoveOnlyValueAndVoid) {
  Expected<std::unique_ptr<int>, std::string> p = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 7);
  Expected<void, std::string> ok;
  Expected<void, std::string> bad = Fail("no");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(bad.error(), "no");
}

}  // namespace
}  // namespace tamrix
