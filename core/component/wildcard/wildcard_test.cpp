#include "core/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::wildcard {
namespace {

struct Case {
  std::string pattern;
  std::string name;
  bool want;
};

class WildcardMatch : public ::testing::TestWithParam<Case> {};

TEST_P(WildcardMatch, AnswersAsGlob) {
  const Case& c = GetParam();
  EXPECT_EQ(Match(c.pattern, c.name), c.want) << "pattern " << c.pattern << " name " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WildcardMatch,
    ::testing::Values(
        // A leading star runs across labels but needs the dot before the suffix.
        Case{"*.example.com", "a.example.com", true}, Case{"*.example.com", "a.b.example.com", true},
        Case{"*.example.com", "example.com", false}, Case{"example.*", "example.com", true},
        Case{"example.*", "example.co.uk", true}, Case{"example.*", "example", false},
        // "?" is exactly one byte.
        Case{"?.com", "a.com", true}, Case{"?.com", "ab.com", false}, Case{"?.com", ".com", false},
        Case{"\xc3\xa9", "\xc3\xa9", true}, Case{"?", "\xc3\xa9", false}, Case{"??", "\xc3\xa9", true},
        // Several stars need backtracking of the remembered one only.
        Case{"a*b*c", "abc", true}, Case{"a*b*c", "aXbYc", true}, Case{"a*b*c", "abbbc", true},
        Case{"a*b*c", "acb", false}, Case{"a*b*c", "abcx", false}, Case{"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaac", false},
        Case{"a*", "a", true}, Case{"*a", "ba", true}, Case{"*a", "ab", false},
        // Empty pattern, single and repeated stars.
        Case{"", "", true}, Case{"", "a", false}, Case{"*", "", true}, Case{"*", "anything.at/all", true},
        Case{"***", "", true}, Case{"***", "abc", true}, Case{"a", "", false},
        // No case folding, no classes, no escapes.
        Case{"ABC", "abc", false}, Case{"[ab]", "a", false}, Case{"[ab]", "[ab]", true}, Case{"\\*", "\\x", true},
        Case{"\\*", "*", false}, Case{"*\\app.exe", "C:\\Program Files\\app.exe", true}));

// The same answers through the general path, which Match skips for the exact
// and single-star shapes.
TEST(WildcardMatchByString, AgreesWithMatchOnItsShortcuts) {
  EXPECT_TRUE(matchByString("*", "abc"));
  EXPECT_TRUE(matchByString("abc", "abc"));
  EXPECT_FALSE(matchByString("abc", "abd"));
  EXPECT_TRUE(matchByString("*", ""));
}

// A long name against a pattern that forces the star to retry at every byte
// still finishes (the scan is at most quadratic).
TEST(WildcardMatchByString, LongNameWithManyRetries) {
  std::string name(20000, 'a');
  EXPECT_FALSE(Match("*a*a*a*a*a*b", name));
  name.back() = 'b';
  EXPECT_TRUE(Match("*a*a*a*a*a*b", name));
}

}  // namespace
}  // namespace veltrane::wildcard
