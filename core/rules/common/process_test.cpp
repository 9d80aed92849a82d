#include "core/rules/common/process.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::rules::common {
namespace {

using constant::RuleType;

struct Case {
  RuleType type;
  std::string pattern;
  std::string process, path;
  bool want;
};

class ProcessRules : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessRules, LookUpThenCompare) {
  const Case& c = GetParam();
  auto rule = NewProcess(c.pattern, "P", c.type);
  ASSERT_TRUE(rule) << rule.error().Message();
  EXPECT_EQ((*rule)->Payload(), c.pattern);
  EXPECT_EQ((*rule)->RuleType(), c.type);
  // The record holds nothing until the helper's lookup fills it in.
  constant::Metadata m;
  int lookups = 0;
  constant::RuleMatchHelper helper;
  helper.FindProcess = [&] {
    ++lookups;
    m.Process = c.process;
    m.ProcessPath = c.path;
  };
  EXPECT_EQ((*rule)->Match(m, helper).Matched, c.want) << c.pattern;
  EXPECT_EQ(lookups, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessRules,
    ::testing::Values(
        Case{RuleType::kProcessName, "APP.EXE", "app.exe", "", true},
        Case{RuleType::kProcessName, "app", "app.exe", "", false},
        Case{RuleType::kProcessName, "app.exe", "", "/usr/bin/app.exe", false},
        // Simple case folding, beyond ASCII (Kelvin sign folds to k).
        Case{RuleType::kProcessName, "\xE2\x84\xAA" "it", "kit", "", true},
        Case{RuleType::kProcessName, "\xC3\x84pp", "\xC3\xA4PP", "", true},
        Case{RuleType::kProcessPath, "/USR/BIN/curl", "curl", "/usr/bin/CURL", true},
        Case{RuleType::kProcessPath, "/usr/bin/curl", "curl", "/usr/bin/curl2", false},
        Case{RuleType::kProcessNameRegex, "^cu.l$", "CURL", "", true},
        Case{RuleType::kProcessNameRegex, "^cu.l$", "curls", "", false},
        Case{RuleType::kProcessPathRegex, "/bin/(curl|wget)$", "", "/usr/BIN/wget", true},
        Case{RuleType::kProcessPathRegex, "/bin/(curl|wget)$", "wget", "/usr/sbin/x", false},
        Case{RuleType::kProcessNameWildcard, "Fire*", "firefox-esr", "", true},
        Case{RuleType::kProcessNameWildcard, "fire?", "FIREFOX", "", false},
        Case{RuleType::kProcessPathWildcard, "*\\app.exe", "", "C:\\Program Files\\APP.EXE", true},
        Case{RuleType::kProcessPathWildcard, "*\\app.exe", "", "C:\\Program Files\\app.exe.bak", false},
        Case{RuleType::kProcessPathWildcard, "/opt/*/bin/*", "", "/OPT/x/y/BIN/z", true}));

TEST(ProcessRules, AbsentLookupMatchesTheRecordAsItIs) {
  auto rule = NewProcess("curl", "P", RuleType::kProcessName);
  ASSERT_TRUE(rule);
  constant::Metadata m;
  EXPECT_FALSE((*rule)->Match(m, {}).Matched);
  m.Process = "curl";
  EXPECT_TRUE((*rule)->Match(m, {}).Matched);
}

TEST(ProcessRules, RegexCompileErrorsAreReturned) {
  for (RuleType t : {RuleType::kProcessNameRegex, RuleType::kProcessPathRegex}) {
    auto r = NewProcess("(unclosed", "P", t);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("error parsing regexp"), std::string::npos);
  }
  // The same text is fine for the kinds that do not compile it.
  EXPECT_TRUE(NewProcess("(unclosed", "P", RuleType::kProcessName));
  EXPECT_TRUE(NewProcess("(unclosed", "P", RuleType::kProcessPathWildcard));
}

}  // namespace
}  // namespace veltrane::rules::common
