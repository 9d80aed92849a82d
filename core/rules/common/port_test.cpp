#include "core/rules/common/port.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::rules::common {
namespace {

using constant::RuleType;

struct PortCase {
  std::string payload;
  std::vector<uint16_t> in;
  std::vector<uint16_t> out;
};

class PortRanges : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortRanges, AcceptTheListedPorts) {
  const PortCase& c = GetParam();
  auto rule = NewPort(c.payload, "P", RuleType::kDstPort);
  ASSERT_TRUE(rule) << c.payload << ": " << rule.error().Message();
  EXPECT_EQ((*rule)->Payload(), c.payload);
  constant::Metadata m;
  for (uint16_t p : c.in) {
    m.DstPort = p;
    EXPECT_TRUE((*rule)->Match(m, {}).Matched) << c.payload << " " << p;
  }
  for (uint16_t p : c.out) {
    m.DstPort = p;
    EXPECT_FALSE((*rule)->Match(m, {}).Matched) << c.payload << " " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PortRanges,
                         ::testing::Values(PortCase{"80/443", {80, 443}, {81, 442, 0}},
                                           PortCase{"1000-2000", {1000, 1500, 2000}, {999, 2001}},
                                           PortCase{"2000-1000", {1000, 2000}, {999, 2001}},
                                           PortCase{"0-65535", {0, 1, 65535}, {}},
                                           PortCase{"53,853", {53, 853}, {54}},
                                           PortCase{"22/1000-2000/65535", {22, 1999, 65535}, {23, 65534}}));

TEST(PortRules, EachKindReadsItsOwnField) {
  constant::Metadata m;
  m.SrcPort = 1;
  m.DstPort = 2;
  m.InPort = 3;
  struct Case {
    RuleType type;
    std::string payload;
  };
  for (Case c : {Case{RuleType::kSrcPort, "1"}, Case{RuleType::kDstPort, "2"}, Case{RuleType::kInPort, "3"}}) {
    auto rule = NewPort(c.payload, "P", c.type);
    ASSERT_TRUE(rule);
    EXPECT_EQ((*rule)->RuleType(), c.type);
    EXPECT_TRUE((*rule)->Match(m, {}).Matched) << c.payload;
    auto other = NewPort("9", "P", c.type);
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->Match(m, {}).Matched);
  }
}

TEST(PortRules, Errors) {
  // A list that gives no range is refused outright.
  for (std::string none : {"*", "", " "}) {
    auto r = NewPort(none, "P", RuleType::kDstPort);
    ASSERT_FALSE(r) << none;
    EXPECT_EQ(r.error().Message(), "payloadRule error");
  }
  // Parser errors keep both halves as causes.
  auto bad = NewPort("http", "P", RuleType::kDstPort);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "payloadRule error, invalid range: http");
  EXPECT_TRUE(bad.error().Is(ErrPayload));
  auto big = NewPort("65536", "P", RuleType::kDstPort);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrPayload));
  // 28 items are the most a list may have.
  std::string items28, items29;
  for (int i = 1; i <= 29; ++i) {
    const std::string item = fmt::format("{}{}", i > 1 ? "/" : "", i);
    if (i <= 28) items28 += item;
    items29 += item;
  }
  EXPECT_TRUE(NewPort(items28, "P", RuleType::kDstPort));
  auto over = NewPort(items29, "P", RuleType::kDstPort);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrPayload));
  EXPECT_TRUE(over.error().Is(utils::ErrIntRanges));
  EXPECT_EQ(over.error().Message(),
            "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges");
}

struct DscpCase {
  std::string payload;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
};

class DscpRanges : public ::testing::TestWithParam<DscpCase> {};

TEST_P(DscpRanges, AcceptTheListedValues) {
  const DscpCase& c = GetParam();
  auto rule = NewDSCP(c.payload, "P");
  ASSERT_TRUE(rule) << rule.error().Message();
  EXPECT_EQ((*rule)->Payload(), c.payload);
  EXPECT_EQ((*rule)->RuleType(), RuleType::kDSCP);
  constant::Metadata m;
  for (uint8_t v : c.in) {
    m.DSCP = v;
    EXPECT_TRUE((*rule)->Match(m, {}).Matched) << c.payload << " " << int(v);
  }
  for (uint8_t v : c.out) {
    m.DSCP = v;
    EXPECT_FALSE((*rule)->Match(m, {}).Matched) << c.payload << " " << int(v);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DscpRanges,
                         ::testing::Values(DscpCase{"*", {0, 46, 63, 255}, {}}, DscpCase{"46", {46}, {45, 47}},
                                           DscpCase{"10-20/63", {10, 20, 63}, {9, 21, 62}}));

TEST(DscpRules, Errors) {
  for (std::string over : {"64", "0-64", "300", "99999999999"}) {
    auto r = NewDSCP(over, "P");
    ASSERT_FALSE(r) << over;
    EXPECT_EQ(r.error().Message(), "DSCP couldn't be negative or exceed 63") << over;
  }
  for (std::string bad : {"-1", "ef", "1-2-3"}) {
    auto r = NewDSCP(bad, "P");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "parse DSCP rule fail: invalid range: " + bad);
  }
}

}  // namespace
}  // namespace veltrane::rules::common
