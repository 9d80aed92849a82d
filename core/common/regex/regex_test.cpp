#include "core/common/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace veltrane::regex {
namespace {

// Patterns that backtrack exponentially against a long run of one letter
// ending in a mismatch. Without limits each would run for ages.
struct Pathological {
  const char* pattern;
  const char* accepted;  // a subject it does match
};
const Pathological kPathological[] = {
    {"^(a+)+$", "aaaa"}, {"^(a|a)*$", "aaaa"}, {"^(a|aa)+$", "aaaa"}, {"(.*a){12}$", "aaaaaaaaaaaa"},
    {"^(\\w+\\s?)*$", "aa aa"}};

std::string LongHost() { return std::string(4000, 'a') + "!"; }

TEST(RegexLimits, PathologicalPatternsGiveUpAsNoMatch) {
  std::string host = LongHost();
  for (const auto& [pattern, accepted] : kPathological) {
    auto re = Regexp::Compile(pattern);
    ASSERT_TRUE(re) << pattern << ": " << re.error().Message();
    // It returns, says no match, and the reason is the limit.
    EXPECT_FALSE(re->MatchString(host)) << pattern;
    EXPECT_EQ(re->Find(host), Regexp::Outcome::kLimit) << pattern;
    // A subject the pattern accepts still matches.
    EXPECT_TRUE(re->MatchString(accepted)) << pattern;
  }
}

TEST(Regex, CaseAndUnicode) {
  struct Case {
    std::string pattern, subject;
    Regexp::Outcome want;
  };
  for (const Case& c : {
           Case{"Example", "www.EXAMPLE.com", Regexp::Outcome::kMatch},
           Case{"\xC3\x84rger", "\xC3\xA4RGER", Regexp::Outcome::kMatch},  // non-ASCII letters fold too
           Case{"^.$", "\xC3\xA4", Regexp::Outcome::kMatch},               // one character, two bytes
           Case{"^..$", "\xFF\xFE", Regexp::Outcome::kNoMatch},             // invalid bytes are no characters
           Case{"b", "\xFF" "b", Regexp::Outcome::kMatch},
           Case{"x", "", Regexp::Outcome::kNoMatch},
       }) {
    auto re = Regexp::Compile(c.pattern, {.caseless = true});
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->Find(c.subject), c.want) << c.pattern;
    EXPECT_EQ(re->String(), c.pattern);
  }
  EXPECT_FALSE(Regexp::Compile("Example")->MatchString("EXAMPLE"));  // case matters unless asked
  EXPECT_EQ(Regexp::Compile("(").error().Message(), "missing closing parenthesis at offset 1");
  EXPECT_FALSE(Regexp::Compile("a{2,1}"));
  EXPECT_FALSE(Regexp::Compile("\xFF"));
}

TEST(Regex, ReplaceAll) {
  struct Case {
    std::string pattern, subject, target, want;
  };
  for (const Case& c : {
           Case{"a", "banana", "o", "bonono"},
           Case{"(\\w+)-(\\d+)", "hk-01 jp-02", "$2:${1}", "01:hk 02:jp"},
           Case{"(?<cc>[a-z]+)", "us", "[$cc]$$", "[us]$"},
           Case{"(x)?y", "y", "<$1>", "<>"},  // a group that took no part inserts nothing
           Case{"z", "abc", "q", "abc"},
           Case{"b", "abc", std::string(300, 'x'), "a" + std::string(300, 'x') + "c"},  // result outgrows the guess
       }) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    auto got = re->ReplaceAll(c.subject, c.target);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
  // A limit hit leaves the subject alone; a broken target is an error.
  std::string host = LongHost();
  EXPECT_EQ(*Regexp::Compile("^(a+)+$")->ReplaceAll(host, "x"), host);
  EXPECT_FALSE(Regexp::Compile("a")->ReplaceAll("a", "${"));
}

// One compiled expression shared by many threads, each with its own match
// state; run under the sanitizers this also shows the state is per thread.
TEST(Regex, SharedAcrossThreads) {
  auto re = Regexp::Compile("^([a-z]+\\.)+example\\.com$");
  ASSERT_TRUE(re);
  const Regexp& shared = *re;
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, &hits, t] {
      for (int i = 0; i < 2000; ++i) {
        if (shared.MatchString(i % 2 ? "a.b.example.com" : "a.b.example.org")) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 1000);
}

}  // namespace
}  // namespace veltrane::regex
