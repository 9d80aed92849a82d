#include "core/rules/common/misc.h"
#include "core/rules/common/names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace veltrane::rules::common {
namespace {

using constant::RuleType;
using constant::Type;

using Maker = std::function<Result<RulePtr>(std::string_view)>;

template <typename F>
Maker Wrap(F f) {
  return [f](std::string_view payload) -> Result<RulePtr> {
    auto r = f(payload, "P");
    if (!r) return r.error();
    return RulePtr(*r);
  };
}

struct NameCase {
  std::string title;
  Maker make;
  std::function<void(constant::Metadata&, const std::string&)> set;
  RuleType type;
  std::string emptyError;
};

class NameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRules, MatchAnyListedNameExactly) {
  const NameCase& c = GetParam();
  auto rule = c.make(" alpha / beta");
  ASSERT_TRUE(rule) << rule.error().Message();
  EXPECT_EQ((*rule)->RuleType(), c.type);
  EXPECT_EQ((*rule)->Payload(), " alpha / beta");
  constant::Metadata m;
  for (auto [value, want] : {std::pair{"alpha", true}, {"beta", true}, {"Alpha", false}, {"", false},
                             {" alpha ", false}, {"alpha/beta", false}}) {
    c.set(m, value);
    EXPECT_EQ((*rule)->Match(m, {}).Matched, want) << c.title << " " << value;
  }
  for (std::string bad : {"a//b", "", "/a", "a/", "a/ \t/b"}) {
    auto r = c.make(bad);
    ASSERT_FALSE(r) << c.title << " " << bad;
    EXPECT_EQ(r.error().Message(), c.emptyError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NameRules,
    ::testing::Values(NameCase{"in-name", Wrap(NewInName), [](auto& m, auto& v) { m.InName = v; }, RuleType::kInName,
                               "in name couldn't be empty"},
                      NameCase{"in-user", Wrap(NewInUser), [](auto& m, auto& v) { m.InUser = v; }, RuleType::kInUser,
                               "in user couldn't be empty"},
                      NameCase{"rematch-name", Wrap(NewRematchName), [](auto& m, auto& v) { m.RematchName = v; },
                               RuleType::kRematchName, "rematch name couldn't be empty"}),
    [](const auto& info) {
      std::string n = info.param.title;
      for (char& ch : n) if (ch == '-') ch = '_';
      return n;
    });

TEST(InTypeRules, SocksStandsForBothVersions) {
  auto rule = NewInType("socks/tun", "P");
  ASSERT_TRUE(rule) << rule.error().Message();
  EXPECT_EQ((*rule)->Payload(), "SOCKS/TUN");
  constant::Metadata m;
  for (auto [t, want] : {std::pair{Type::kSocks4, true}, {Type::kSocks5, true}, {Type::kTun, true},
                         {Type::kHTTP, false}, {Type::kInner, false}}) {
    m.Type = t;
    EXPECT_EQ((*rule)->Match(m, {}).Matched, want) << constant::String(t);
  }
  auto bad = NewInType("http/foo", "P");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown type: FOO");
  auto empty = NewInType("http//tun", "P");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "in type couldn't be empty");
}

TEST(NetworkRules, TcpOrUdpOnly) {
  for (auto [payload, network, shown] : {std::tuple{"udp", constant::NetWork::kUDP, "udp"},
                                         {"TCP", constant::NetWork::kTCP, "tcp"},
                                         {"Udp", constant::NetWork::kUDP, "udp"}}) {
    auto rule = NewNetworkType(payload, "P");
    ASSERT_TRUE(rule) << payload;
    EXPECT_EQ((*rule)->Payload(), shown);
    EXPECT_EQ((*rule)->RuleType(), RuleType::kNetwork);
    constant::Metadata m;
    m.NetWork = network;
    EXPECT_TRUE((*rule)->Match(m, {}).Matched);
    m.NetWork = network == constant::NetWork::kTCP ? constant::NetWork::kUDP : constant::NetWork::kTCP;
    EXPECT_FALSE((*rule)->Match(m, {}).Matched);
    m.NetWork = constant::NetWork::kAll;
    EXPECT_FALSE((*rule)->Match(m, {}).Matched);
  }
  for (std::string bad : {"all", "sctp", ""}) {
    auto r = NewNetworkType(bad, "P");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "unsupported network type, only TCP/UDP");
  }
}

TEST(FinalRules, MatchTakesEverythingAndUidIsRefused) {
  auto rule = NewMatch("DIRECT");
  constant::Metadata m;
  RuleMatch got = rule->Match(m, {});
  EXPECT_TRUE(got.Matched);
  EXPECT_EQ(got.Adapter, "DIRECT");
  EXPECT_EQ(rule->Payload(), "");
  EXPECT_EQ(rule->RuleType(), RuleType::kMatch);
  auto uid = NewUid("1000", "P");
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().Message(), "uid rule not support this platform");
}

}  // namespace
}  // namespace veltrane::rules::common
