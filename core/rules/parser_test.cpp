#include "core/rules/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::rules {
namespace {

using constant::RuleType;

Result<RulePtr> ParseLine(std::string_view line, const SubRulesPtr& subRules = nullptr) {
  common::RulePayload cut = common::ParseRulePayload(line, true);
  return ParseRule(cut.Type, cut.Payload, cut.Target, cut.Params, subRules);
}

struct BuildCase {
  std::string line;
  RuleType type;
  std::string payload;
  std::string adapter;
};

class ParseLines : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ParseLines, BuildTheKindOfTheTable) {
  const BuildCase& c = GetParam();
  auto rule = ParseLine(c.line, std::make_shared<SubRules>());
  ASSERT_TRUE(rule) << c.line << ": " << rule.error().Message();
  EXPECT_EQ((*rule)->RuleType(), c.type) << c.line;
  EXPECT_EQ((*rule)->Payload(), c.payload) << c.line;
  EXPECT_EQ((*rule)->Adapter(), c.adapter) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLines,
    ::testing::Values(
        BuildCase{"DOMAIN,Example.com,PROXY", RuleType::kDomain, "example.com", "PROXY"},
        BuildCase{"domain-suffix , Example.com , PROXY", RuleType::kDomainSuffix, "example.com", "PROXY"},
        BuildCase{"DOMAIN-KEYWORD,Shop,PROXY", RuleType::kDomainKeyword, "shop", "PROXY"},
        BuildCase{"DOMAIN-REGEX,^a{1, 3}B$,PROXY", RuleType::kDomainRegex, "^a{1,3}B$", "PROXY"},
        BuildCase{"DOMAIN-WILDCARD,*.Example.com,PROXY", RuleType::kDomainWildcard, "*.example.com", "PROXY"},
        BuildCase{"IP-CIDR,10.1.2.3/8,PROXY", RuleType::kIPCIDR, "10.1.2.3/8", "PROXY"},
        BuildCase{"IP-CIDR,10.0.0.0/8,PROXY,src", RuleType::kSrcIPCIDR, "10.0.0.0/8", "PROXY"},
        BuildCase{"IP-CIDR,10.0.0.0/8,PROXY,SRC", RuleType::kIPCIDR, "10.0.0.0/8", "PROXY"},
        BuildCase{"IP-CIDR6,10.0.0.0/8,PROXY", RuleType::kIPCIDR, "10.0.0.0/8", "PROXY"},
        BuildCase{"IP-CIDR6,2001:db8::/32,PROXY,no-resolve", RuleType::kIPCIDR, "2001:db8::/32", "PROXY"},
        BuildCase{"SRC-IP-CIDR,192.168.0.0/16,DIRECT", RuleType::kSrcIPCIDR, "192.168.0.0/16", "DIRECT"},
        BuildCase{"IP-SUFFIX,0.0.0.1/8,PROXY", RuleType::kIPSuffix, "0.0.0.1/8", "PROXY"},
        BuildCase{"IP-SUFFIX,0.0.0.1/8,PROXY,src", RuleType::kSrcIPSuffix, "0.0.0.1/8", "PROXY"},
        BuildCase{"SRC-IP-SUFFIX,0.0.0.1/8,PROXY", RuleType::kSrcIPSuffix, "0.0.0.1/8", "PROXY"},
        BuildCase{"SRC-PORT,1000-2000,PROXY", RuleType::kSrcPort, "1000-2000", "PROXY"},
        BuildCase{"DST-PORT,80/443,PROXY", RuleType::kDstPort, "80/443", "PROXY"},
        BuildCase{"DST-PORT,443,PROXY,no-resolve", RuleType::kDstPort, "443", "PROXY"},
        BuildCase{"IN-PORT,7890,PROXY", RuleType::kInPort, "7890", "PROXY"},
        BuildCase{"DSCP,*,PROXY", RuleType::kDSCP, "*", "PROXY"},
        BuildCase{"IN-USER,alice/bob,PROXY", RuleType::kInUser, "alice/bob", "PROXY"},
        BuildCase{"IN-NAME,mixed-in,PROXY", RuleType::kInName, "mixed-in", "PROXY"},
        BuildCase{"IN-TYPE,socks/tun,PROXY", RuleType::kInType, "SOCKS/TUN", "PROXY"},
        BuildCase{"PROCESS-NAME,APP.EXE,PROXY", RuleType::kProcessName, "APP.EXE", "PROXY"},
        BuildCase{"PROCESS-PATH,/usr/bin/curl,PROXY", RuleType::kProcessPath, "/usr/bin/curl", "PROXY"},
        BuildCase{"PROCESS-NAME-REGEX,^(curl|wget)$,PROXY", RuleType::kProcessNameRegex, "^(curl|wget)$", "PROXY"},
        BuildCase{"PROCESS-PATH-REGEX,/bin/.{1,3}$,PROXY", RuleType::kProcessPathRegex, "/bin/.{1,3}$", "PROXY"},
        BuildCase{"PROCESS-NAME-WILDCARD,Fire*,PROXY", RuleType::kProcessNameWildcard, "Fire*", "PROXY"},
        BuildCase{"PROCESS-PATH-WILDCARD,*\\app.exe,PROXY", RuleType::kProcessPathWildcard, "*\\app.exe", "PROXY"},
        BuildCase{"REMATCH-NAME,a/b,PROXY", RuleType::kRematchName, "a/b", "PROXY"},
        BuildCase{"NETWORK,UDP,PROXY", RuleType::kNetwork, "udp", "PROXY"},
        BuildCase{"SUB-RULE,(NETWORK,tcp),set1", RuleType::kSubRules, "(NETWORK,tcp)", "set1"},
        BuildCase{"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),PROXY", RuleType::kAND,
                  "((DomainSuffix,example.com) && (Network,udp))", "PROXY"},
        BuildCase{"OR,((DST-PORT,53),(NETWORK,udp)),PROXY", RuleType::kOR, "((DstPort,53) || (Network,udp))",
                  "PROXY"},
        BuildCase{"NOT,((NETWORK,udp)),PROXY", RuleType::kNOT, "(!(Network,udp))", "PROXY"},
        BuildCase{"RULE-SET,ads,REJECT,src", RuleType::kRuleSet, "ads", "REJECT"},
        // The local-address country needs no data file.
        BuildCase{"GEOIP,LAN,DIRECT", RuleType::kGeoIP, "lan", "DIRECT"},
        BuildCase{"GEOIP,lan,DIRECT,src", RuleType::kSrcGeoIP, "lan", "DIRECT"},
        BuildCase{"SRC-GEOIP,Lan,DIRECT", RuleType::kSrcGeoIP, "lan", "DIRECT"},
        BuildCase{"match,DIRECT", RuleType::kMatch, "", "DIRECT"},
        BuildCase{"MATCH,DIRECT,ignored", RuleType::kMatch, "", "DIRECT"}));

struct ErrorCase {
  std::string line;
  std::string error;
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, ReportTheExactText) {
  const ErrorCase& c = GetParam();
  auto rule = ParseLine(c.line);
  ASSERT_FALSE(rule) << c.line;
  EXPECT_EQ(rule.error().Message(), c.error) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        ErrorCase{"DOMAIN,,DIRECT", "missing subsequent parameters: DOMAIN"},
        ErrorCase{"FOO,x,DIRECT", "unsupported rule type: FOO"},
        // The empty payload is tested before the name is looked up.
        ErrorCase{"FOO,,DIRECT", "missing subsequent parameters: FOO"},
        ErrorCase{"DOMAIN", "missing subsequent parameters: DOMAIN"},
        ErrorCase{"IP-CIDR,10.0.0.0,PROXY", "payloadRule error"},
        ErrorCase{"DST-PORT,*,PROXY", "payloadRule error"},
        ErrorCase{"DST-PORT,x-y,PROXY", "payloadRule error, invalid range: x-y"},
        ErrorCase{"DSCP,64,PROXY", "DSCP couldn't be negative or exceed 63"},
        ErrorCase{"IN-NAME,a//b,PROXY", "in name couldn't be empty"},
        ErrorCase{"IN-TYPE,foo,PROXY", "unknown type: FOO"},
        ErrorCase{"NETWORK,sctp,PROXY", "unsupported network type, only TCP/UDP"},
        ErrorCase{"UID,1000,PROXY", "uid rule not support this platform"},
        ErrorCase{"NOT,(DOMAIN,example.com),PROXY", "not rule must contain one rule"},
        ErrorCase{"AND,((DOMAIN,a.example),(NETWORK,tcp),PROXY", "format error is missing )"},
        // The inner condition's error comes back unchanged.
        ErrorCase{"AND,((IP-CIDR,10.0.0.1,no-resolve)),PROXY", "payloadRule error"}));

TEST(ParseRule, NamesAreUpperCaseOnly) {
  auto r = ParseRule("domain", "example.com", "PROXY", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported rule type: domain");
  // The cutter upper-cases; ParseRule itself does not.
  EXPECT_TRUE(ParseLine("domain,example.com,PROXY"));
}

TEST(ParseRule, ParamsReachOnlyTheKindsThatReadThem) {
  // A registered kind sees what the parser worked out from the params.
  struct Seen {
    bool isSource = false, noResolve = false;
  };
  static Seen seen;
  auto record = [](const RuleArgs& a) -> Result<RulePtr> {
    seen = {a.isSource, a.noResolve};
    return Error::New("recorded");
  };
  RegisterRuleKind("TEST-PARAMS", {true, false, record});
  RegisterRuleKind("TEST-NO-PARAMS", {false, false, record});
  RegisterRuleKind("SRC-TEST-PARAMS", {false, true, record});
  struct Case {
    std::string line;
    bool isSource, noResolve;
  };
  for (const Case& c : {Case{"TEST-PARAMS,x,P,no-resolve", false, true}, Case{"TEST-PARAMS,x,P,src", true, true},
                        Case{"TEST-PARAMS,x,P,NO-RESOLVE", false, false}, Case{"TEST-NO-PARAMS,x,P,src", false, false},
                        Case{"SRC-TEST-PARAMS,x,P", true, true}}) {
    seen = {};
    auto r = ParseLine(c.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "recorded");
    EXPECT_EQ(seen.isSource, c.isSource) << c.line;
    EXPECT_EQ(seen.noResolve, c.noResolve) << c.line;
  }
}

// The parser's own no-resolve and src handling, seen through matching.
TEST(ParseRule, NoResolveAndSourceReachTheAddressRules) {
  struct Case {
    std::string line;
    int resolves;
    bool want;
  };
  for (const Case& c : {Case{"IP-CIDR,10.0.0.0/8,P", 1, true}, Case{"IP-CIDR,10.0.0.0/8,P,no-resolve", 0, false},
                        Case{"IP-CIDR6,10.0.0.0/8,P", 1, true}, Case{"IP-CIDR,10.0.0.0/8,P,src", 0, false},
                        Case{"SRC-IP-CIDR,10.0.0.0/8,P", 0, false}, Case{"IP-SUFFIX,0.0.0.9/8,P", 1, true},
                        Case{"IP-SUFFIX,0.0.0.9/8,P,no-resolve", 0, false}}) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule) << c.line;
    constant::Metadata m;
    m.Host = "host.example";
    int resolves = 0;
    constant::RuleMatchHelper helper;
    helper.ResolveIP = [&] {
      ++resolves;
      m.DstIP = netip::IPAddr::V4(10, 0, 0, 9);
    };
    EXPECT_EQ((*rule)->Match(m, helper).Matched, c.want) << c.line;
    EXPECT_EQ(resolves, c.resolves) << c.line;
  }
}

TEST(ParseRule, FunctionValueIsTheParser) {
  common::ParseRuleFunc parse = ParseRuleFunction();
  auto rule = parse("DOMAIN", "example.com", "", {}, nullptr);
  ASSERT_TRUE(rule);
  EXPECT_EQ((*rule)->Adapter(), "");
  auto bad = parse("FOO", "x", "", {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported rule type: FOO");
}

}  // namespace
}  // namespace veltrane::rules
