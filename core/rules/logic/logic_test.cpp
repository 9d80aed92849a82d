#include "core/rules/logic/logic.h"

#include "core/rules/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace veltrane::rules::logic {
namespace {

using constant::NetWork;
using constant::RuleType;

Result<RulePtr> ParseLine(std::string_view line, const SubRulesPtr& subRules = nullptr) {
  common::RulePayload cut = common::ParseRulePayload(line, true);
  return ParseRule(cut.Type, cut.Payload, cut.Target, cut.Params, subRules);
}

RulePtr MustParse(std::string_view line, const SubRulesPtr& subRules = nullptr) {
  auto r = ParseLine(line, subRules);
  EXPECT_TRUE(r) << line << ": " << r.error().Message();
  return r ? *r : nullptr;
}

struct Conn {
  std::string host;
  NetWork network = NetWork::kTCP;
  uint16_t port = 443;
};

constant::Metadata Record(const Conn& c) {
  constant::Metadata m;
  m.Host = c.host;
  m.NetWork = c.network;
  m.DstPort = c.port;
  return m;
}

struct MatchCase {
  std::string line;
  Conn conn;
  bool want;
};

class LogicMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LogicMatch, CombinesTheConditions) {
  const MatchCase& c = GetParam();
  RulePtr rule = MustParse(c.line);
  ASSERT_TRUE(rule);
  constant::Metadata m = Record(c.conn);
  RuleMatch got = rule->Match(m, {});
  EXPECT_EQ(got.Matched, c.want) << c.line << " host=" << c.conn.host;
  EXPECT_EQ(got.Adapter, c.want ? "PROXY" : "");
}

const Conn kUdpExample{"a.example.com", NetWork::kUDP, 443};
const Conn kTcpExample{"a.example.com", NetWork::kTCP, 443};
const Conn kUdpDns{"other.org", NetWork::kUDP, 53};

INSTANTIATE_TEST_SUITE_P(
    Table, LogicMatch,
    ::testing::Values(
        MatchCase{"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),PROXY", kUdpExample, true},
        MatchCase{"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),PROXY", kTcpExample, false},
        MatchCase{"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),PROXY", kUdpDns, false},
        // No inner group: an AND of nothing matches all, an OR of nothing none.
        MatchCase{"AND,(DOMAIN,example.com),PROXY", kUdpDns, true},
        MatchCase{"OR,(DOMAIN,example.com),PROXY", kUdpExample, false},
        MatchCase{"OR,((DST-PORT,53),(DOMAIN,a.example.com)),PROXY", kUdpDns, true},
        MatchCase{"OR,((DST-PORT,53),(DOMAIN,a.example.com)),PROXY", kTcpExample, true},
        MatchCase{"OR,((DST-PORT,53),(DOMAIN,b.example.com)),PROXY", kTcpExample, false},
        MatchCase{"NOT,((NETWORK,udp)),PROXY", kTcpExample, true},
        MatchCase{"NOT,((NETWORK,udp)),PROXY", kUdpExample, false},
        // Nesting, text between groups ignored, parentheses inside a
        // condition's expression kept with it.
        MatchCase{"OR,((DST-PORT,53),(AND,((NETWORK,udp),(DOMAIN-KEYWORD,example)))),PROXY", kUdpExample, true},
        MatchCase{"OR,((DST-PORT,53),(AND,((NETWORK,udp),(DOMAIN-KEYWORD,example)))),PROXY", kTcpExample, false},
        MatchCase{"AND,((DOMAIN,a.example.com)x(NETWORK,tcp)),PROXY", kTcpExample, true},
        MatchCase{"AND,((DOMAIN-REGEX,^(a|b)\\.example\\.com$),(NETWORK,tcp)),PROXY", kTcpExample, true},
        MatchCase{"AND,((DOMAIN-REGEX,^(c|b)\\.example\\.com$),(NETWORK,tcp)),PROXY", kTcpExample, false},
        MatchCase{"NOT,((NOT,((DOMAIN,a.example.com)))),PROXY", kTcpExample, true}));

struct TextCase {
  std::string line;
  std::string payload;
};

class LogicPayload : public ::testing::TestWithParam<TextCase> {};

TEST_P(LogicPayload, ShowsTheConditions) {
  RulePtr rule = MustParse(GetParam().line);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->Payload(), GetParam().payload);
  EXPECT_EQ(rule->Payload(), GetParam().payload);  // the stored text, the second time
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogicPayload,
    ::testing::Values(
        TextCase{"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),PROXY",
                 "((DomainSuffix,example.com) && (Network,udp))"},
        TextCase{"OR,((DST-PORT,53),(AND,((NETWORK,udp),(IP-CIDR,10.0.0.0/8)))),PROXY",
                 "((DstPort,53) || (AND,((Network,udp) && (IPCIDR,10.0.0.0/8))))"},
        TextCase{"NOT,((DOMAIN,Example.com)),PROXY", "(!(Domain,example.com))"},
        TextCase{"AND,(DOMAIN,example.com),PROXY", "()"}, TextCase{"OR,(),PROXY", "()"},
        TextCase{"SUB-RULE,(NETWORK,tcp),set1", "(NETWORK,tcp)"}));

TEST(LogicRules, NestedConditionsHaveNoAdapter) {
  auto rule = ParseLine("OR,((DST-PORT,53),(AND,((NETWORK,udp)))),PROXY");
  ASSERT_TRUE(rule);
  auto logic = std::dynamic_pointer_cast<Logic>(*rule);
  ASSERT_TRUE(logic);
  EXPECT_EQ(logic->Adapter(), "PROXY");
  ASSERT_EQ(logic->Rules().size(), 2u);
  EXPECT_EQ(logic->Rules()[0]->Adapter(), "");
  EXPECT_EQ(logic->Rules()[1]->Adapter(), "");
  EXPECT_EQ(logic->Rules()[1]->RuleType(), RuleType::kAND);
}

struct ErrorCase {
  std::string line;
  std::string error;
};

class LogicErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LogicErrors, ReportTheExactText) {
  auto rule = ParseLine(GetParam().line, std::make_shared<SubRules>());
  ASSERT_FALSE(rule) << GetParam().line;
  EXPECT_EQ(rule.error().Message(), GetParam().error) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogicErrors,
    ::testing::Values(
        ErrorCase{"NOT,(DOMAIN,example.com),PROXY", "not rule must contain one rule"},
        ErrorCase{"NOT,((DOMAIN,a),(DOMAIN,b)),PROXY", "not rule must contain one rule"},
        ErrorCase{"AND,((DOMAIN,a.example),(NETWORK,tcp),PROXY", "format error is missing )"},
        ErrorCase{"AND,(DOMAIN,a.example)),PROXY", "missing '('"},
        ErrorCase{"AND,DOMAIN,PROXY", "payload format error"},
        ErrorCase{"AND,(DOMAIN,a.example,PROXY", "payload format error"},
        ErrorCase{"AND,((),(NETWORK,tcp)),PROXY", "[] format is error"},
        ErrorCase{"AND,((MATCH,x)),PROXY", "unsupported rule type [MATCH] on logic rule"},
        ErrorCase{"AND,((SUB-RULE,(NETWORK,tcp))),PROXY", "unsupported rule type [SUB-RULE] on logic rule"},
        ErrorCase{"AND,((DOMAIN,)),PROXY", "missing subsequent parameters: DOMAIN"},
        ErrorCase{"OR,((NETWORK,sctp)),PROXY", "unsupported network type, only TCP/UDP"},
        // An unbalanced parenthesis in an expression cannot sit in a logic rule.
        ErrorCase{"AND,((DOMAIN-REGEX,^a)b$)),PROXY", "missing '('"},
        ErrorCase{"SUB-RULE,(NETWORK,tcp),(NETWORK,udp),set1", "Sub-Rule rule must contain one rule"},
        ErrorCase{"SUB-RULE,NETWORK,set1", "Sub-Rule rule must contain one rule"}));

// The sub-rule set's first usable answer, read from the table at match time.
class SubRuleSets : public ::testing::Test {
 protected:
  void SetUp() override {
    table = std::make_shared<SubRules>();
    (*table)["set1"];  // the loader names every set before parsing any
    auto r = ParseLine("SUB-RULE,(NETWORK,tcp),set1", table);
    ASSERT_TRUE(r) << r.error().Message();
    rule = *r;
    // Filled in after the SUB-RULE was built.
    (*table)["set1"] = {MustParse("DOMAIN,a.example,PASS-RULE"), MustParse("DOMAIN,b.example,via-pass"),
                        MustParse("DOMAIN-SUFFIX,example,PROXY")};
  }

  RuleMatch Run(std::string host, NetWork network, constant::RuleMatchHelper helper = {}) {
    constant::Metadata m;
    m.Host = std::move(host);
    m.NetWork = network;
    return rule->Match(m, helper);
  }

  SubRulesPtr table;
  RulePtr rule;
};

TEST_F(SubRuleSets, PassRuleTargetsArePassedOver) {
  RuleMatch got = Run("a.example", NetWork::kTCP);
  EXPECT_TRUE(got.Matched);
  EXPECT_EQ(got.Adapter, "PROXY");
  // The condition does not hold: no match at all.
  EXPECT_FALSE(Run("a.example", NetWork::kUDP).Matched);
}

TEST_F(SubRuleSets, HelperDecidesWhichProxiesLeadToPassRule) {
  constant::RuleMatchHelper helper;
  std::vector<std::string> asked;
  helper.CheckPassRule = [&](std::string_view adapter) {
    asked.emplace_back(adapter);
    return adapter == "via-pass";
  };
  RuleMatch got = Run("b.example", NetWork::kTCP, helper);
  EXPECT_TRUE(got.Matched);
  EXPECT_EQ(got.Adapter, "PROXY");
  EXPECT_EQ(asked, (std::vector<std::string>{"via-pass", "PROXY"}));
  // Without the helper the first match stands.
  got = Run("b.example", NetWork::kTCP);
  EXPECT_EQ(got.Adapter, "via-pass");
}

TEST_F(SubRuleSets, NothingInTheSetOrNoSetIsNoMatch) {
  EXPECT_FALSE(Run("other.org", NetWork::kTCP).Matched);
  (*table).erase("set1");
  EXPECT_FALSE(Run("a.example", NetWork::kTCP).Matched);
}

TEST_F(SubRuleSets, NestedSetAnswersWithItsOwnTarget) {
  auto inner = ParseLine("SUB-RULE,(DOMAIN-SUFFIX,example),set2", table);
  ASSERT_TRUE(inner);
  (*table)["set2"] = {MustParse("NETWORK,tcp,INNER")};
  (*table)["set1"] = {*inner, MustParse("MATCH,OUTER")};
  RuleMatch got = Run("x.example", NetWork::kTCP);
  EXPECT_EQ(got.Adapter, "INNER");
  // The nested set yields nothing: the outer set goes on.
  got = Run("x.example", NetWork::kUDP);
  EXPECT_FALSE(got.Matched);  // the outer condition needs tcp
  got = Run("x.org", NetWork::kTCP);
  EXPECT_EQ(got.Adapter, "OUTER");
}

TEST(SubRuleTables, ANestedTableIsFreedWithItsOwner) {
  std::weak_ptr<SubRules> seen;
  RulePtr top;
  {
    auto table = std::make_shared<SubRules>();
    seen = table;
    top = MustParse("SUB-RULE,(NETWORK,tcp),a", table);
    (*table)["a"] = {MustParse("SUB-RULE,(NETWORK,tcp),b", table)};
    (*table)["b"] = {MustParse("MATCH,PROXY")};
    constant::Metadata m;
    EXPECT_EQ(top->Match(m, {}).Adapter, "PROXY");
  }
  // The sets refer to each other through the table, yet nothing keeps it.
  EXPECT_TRUE(seen.expired());
  constant::Metadata m;
  EXPECT_FALSE(top->Match(m, {}).Matched);
}

TEST(LogicRules, ProviderNamesOfTheConditionsInOrder) {
  // A stand-in kind that refers to providers, as rule sets do.
  class Named final : public common::Base {
   public:
    explicit Named(std::string n) : n_(std::move(n)) {}
    std::string Adapter() const override { return {}; }
    RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
    std::string Payload() const override { return n_; }
    std::vector<std::string> ProviderNames() const override { return {n_}; }
    constant::RuleType RuleType() const override { return RuleType::kRuleSet; }

   private:
    std::string n_;
  };
  RegisterRuleKind("TEST-PROVIDER", {false, false, [](const RuleArgs& a) -> Result<RulePtr> {
                                       return RulePtr(std::make_shared<Named>(std::string(a.payload)));
                                     }});
  RulePtr rule = MustParse("AND,((TEST-PROVIDER,a),(OR,((TEST-PROVIDER,b),(TEST-PROVIDER,a))),(NETWORK,tcp)),P");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->ProviderNames(), (std::vector<std::string>{"a", "b", "a"}));
  auto table = std::make_shared<SubRules>();
  (*table)["s"] = {MustParse("TEST-PROVIDER,hidden,P")};
  RulePtr sub = MustParse("SUB-RULE,(TEST-PROVIDER,c),s", table);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->ProviderNames(), (std::vector<std::string>{"c"}));
}

TEST(LogicRules, PayloadTextIsMadeOnceUnderConcurrentCalls) {
  RulePtr rule = MustParse("OR,((DST-PORT,53),(AND,((NETWORK,udp),(DOMAIN,x)))),P");
  ASSERT_TRUE(rule);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = rule->Payload(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "((DstPort,53) || (AND,((Network,udp) && (Domain,x))))");
}

TEST(LogicRangeScan, RangesAndTopLevelGroups) {
  std::string payload = "((A,1),(B,(x)))";
  auto ranges = format(payload);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 4u);
  EXPECT_EQ((*ranges)[0].start, 0u);
  EXPECT_EQ((*ranges)[0].end, payload.size() - 1);
  auto top = findSubRuleRange(payload, *ranges);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(payload.substr(top[0].start, top[0].end - top[0].start + 1), "(A,1)");
  EXPECT_EQ(payload.substr(top[1].start, top[1].end - top[1].start + 1), "(B,(x))");
  EXPECT_TRUE((Range{0, 10}).containRange(Range{1, 9}));
  EXPECT_FALSE((Range{0, 10}).containRange(Range{0, 9}));
  EXPECT_FALSE((Range{0, 10}).containRange(Range{1, 10}));
}

}  // namespace
}  // namespace veltrane::rules::logic
