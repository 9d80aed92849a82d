#include "core/component/auth/auth.h"

#include <gtest/gtest.h>

namespace veltrane::auth {
namespace {

TEST(Auth, AlwaysValidAcceptsEverythingAndListsNobody) {
  const Authenticator* a = AlwaysValid();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, AlwaysValid());  // one value for the whole process
  EXPECT_TRUE(a->Verify("", ""));
  EXPECT_TRUE(a->Verify("anyone", "anything"));
  EXPECT_TRUE(a->Users().empty());
}

TEST(Auth, EmptyListGivesNoAuthenticator) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Auth, UserTableVerifiesExactPairs) {
  auto a = NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}, {"carol", std::string("a\0b", 3)}});
  ASSERT_NE(a, nullptr);
  struct Case {
    std::string user, pass;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "s3cret", true},
      {"alice", "s3cre", false},    // prefix of the password
      {"alice", "s3cret!", false},  // password with more after it
      {"alice", "S3cret", false},
      {"alice", "", false},
      {"Alice", "s3cret", false},  // user names are case-sensitive
      {"bob", "", true},           // a stored empty password matches only an empty one
      {"bob", "x", false},
      {"carol", std::string("a\0b", 3), true},
      {"carol", "a", false},
      {"dave", "s3cret", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
  }
}

TEST(Auth, DuplicateUserKeepsLastPasswordAndIsListedTwice) {
  auto a = NewAuthenticator({{"u", "first"}, {"v", "pv"}, {"u", "second"}});
  EXPECT_FALSE(a->Verify("u", "first"));
  EXPECT_TRUE(a->Verify("u", "second"));
  EXPECT_TRUE(a->Verify("v", "pv"));
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"u", "v", "u"}));
}

}  // namespace
}  // namespace veltrane::auth
