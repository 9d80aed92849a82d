#include "core/rules/common/base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::rules::common {
namespace {

struct CutCase {
  std::string line;
  bool withTarget;
  std::string type, payload, target;
  std::vector<std::string> params;
};

class CutLine : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLine, GivesTheFields) {
  const CutCase& c = GetParam();
  RulePayload got = ParseRulePayload(c.line, c.withTarget);
  EXPECT_EQ(got.Type, c.type) << c.line;
  EXPECT_EQ(got.Payload, c.payload) << c.line;
  EXPECT_EQ(got.Target, c.target) << c.line;
  EXPECT_EQ(got.Params, c.params) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutLine,
    ::testing::Values(
        CutCase{"match,DIRECT", true, "MATCH", "", "DIRECT", {}},
        CutCase{"MATCH,DIRECT,x", true, "MATCH", "", "DIRECT", {}},
        CutCase{"MATCH,DIRECT,x", false, "MATCH", "", "DIRECT", {}},
        CutCase{"MATCH", true, "MATCH", "", "", {}},
        CutCase{"", true, "", "", "", {}},
        // Blanks (spaces only) go; tabs stay.
        CutCase{"domain-suffix , example.com , PROXY", true, "DOMAIN-SUFFIX", "example.com", "PROXY", {}},
        CutCase{"DOMAIN,\texample.com,PROXY", true, "DOMAIN", "\texample.com", "PROXY", {}},
        CutCase{"DOMAIN,,DIRECT", true, "DOMAIN", "", "DIRECT", {}},
        CutCase{"DOMAIN,example.com", true, "DOMAIN", "example.com", "", {}},
        CutCase{"GEOIP,CN,PROXY,no-resolve", true, "GEOIP", "CN", "PROXY", {"no-resolve"}},
        CutCase{"IP-CIDR,10.0.0.0/8,PROXY,no-resolve,src", true, "IP-CIDR", "10.0.0.0/8", "PROXY",
                {"no-resolve", "src"}},
        // Without a target the third field on is params.
        CutCase{"GEOIP,CN,no-resolve", false, "GEOIP", "CN", "", {"no-resolve"}},
        CutCase{"DOMAIN,a.example", false, "DOMAIN", "a.example", "", {}},
        // Payloads that may hold commas run to the last field (with target)
        // or to the end (without); the split happens first, so blanks next
        // to a comma inside the expression go too.
        CutCase{"DOMAIN-REGEX,^a{1,3}b$,PROXY", true, "DOMAIN-REGEX", "^a{1,3}b$", "PROXY", {}},
        CutCase{"DOMAIN-REGEX,^a{1, 3}b$,PROXY", true, "DOMAIN-REGEX", "^a{1,3}b$", "PROXY", {}},
        CutCase{"DOMAIN-REGEX,^a{1,3}b$", false, "DOMAIN-REGEX", "^a{1,3}b$", "", {}},
        CutCase{"process-name-regex,a,b,c", true, "PROCESS-NAME-REGEX", "a,b", "c", {}},
        CutCase{"PROCESS-PATH-REGEX,a,b,c", false, "PROCESS-PATH-REGEX", "a,b,c", "", {}},
        CutCase{"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),PROXY", true, "AND",
                "((DOMAIN-SUFFIX,example.com),(NETWORK,udp))", "PROXY", {}},
        CutCase{"OR,((DST-PORT,53),(NETWORK,udp))", false, "OR", "((DST-PORT,53),(NETWORK,udp))", "", {}},
        CutCase{"NOT,x,no-resolve", true, "NOT", "x", "no-resolve", {}},
        CutCase{"SUB-RULE,(NETWORK,tcp),set1", true, "SUB-RULE", "(NETWORK,tcp)", "set1", {}},
        // Only two fields: the payload between first and last is empty.
        CutCase{"AND,PROXY", true, "AND", "", "PROXY", {}}));

struct ParamsCase {
  std::vector<std::string> params;
  bool isSource, noResolve;
};

class ReadParams : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ReadParams, ExactWordsOnly) {
  const ParamsCase& c = GetParam();
  ParsedParams got = ParseParams(c.params);
  EXPECT_EQ(got.isSource, c.isSource);
  EXPECT_EQ(got.noResolve, c.noResolve);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadParams,
                         ::testing::Values(ParamsCase{{}, false, false}, ParamsCase{{"no-resolve"}, false, true},
                                           ParamsCase{{"src"}, true, true}, ParamsCase{{"NO-RESOLVE"}, false, false},
                                           ParamsCase{{"SRC", "x"}, false, false},
                                           ParamsCase{{"x", "no-resolve", "src"}, true, true}));

}  // namespace
}  // namespace veltrane::rules::common
