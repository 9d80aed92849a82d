#include "app/custom_rules/rules.h"

#include "app/config/commands.h"
#include "app/config/propagate.h"
#include "app/config/store.h"
#include "app/custom_rules/lines.h"
#include "app/headless/harness.h"
#include "app/paths/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace tamrix::custom_rules {
namespace {

constexpr const char* kBare = "value cannot contain spaces or slashes \u2014 enter a bare domain/name, e.g. example.com";
constexpr const char* kCidr = "value must be an IP with a prefix length, e.g. 192.168.0.0/16";
constexpr const char* kCidr6 = "value must be an IPv6 CIDR, e.g. fe80::/10";
constexpr const char* kAsn = "value must be a numeric ASN, e.g. 13335";
constexpr const char* kPort = "value must be a port (1-65535) or range, e.g. 80 or 1024-65535";
constexpr const char* kDscp = "value must be 0-63 or a range within it";
constexpr const char* kUid = "value must be a numeric UID or range, e.g. 1000 or 1000-2000";
constexpr const char* kNet = "value must be tcp or udp";
constexpr const char* kParen = "value must be a parenthesized expression, e.g. ((DOMAIN,a.com))";

TEST(RuleValues, ByType) {
  struct Case {
    const char* type;
    const char* value;
    const char* want;  // null: accepted
  } cases[] = {
      {"domain-suffix", "example.com", nullptr},
      {"DOMAIN", "example.com/path", kBare},
      {"DOMAIN-KEYWORD", "a b", kBare},
      {"DOMAIN", "a\xc2\xa0" "b", kBare},
      {"GEOIP", "CN", nullptr},
      {"GEOIP", "CN/US", kBare},
      {"DOMAIN", "", nullptr},
      {"IP-CIDR", "192.168.0.0/16", nullptr},
      {"IP-CIDR", "0.0.0.0/0", nullptr},
      {"IP-CIDR", "fe80::/10", nullptr},
      {"IP-CIDR", "10.0.0.0/+8", nullptr},
      {"IP-CIDR", "10.0.0.1/8", nullptr},
      {"IP-CIDR", "10.0.0.1", kCidr},
      {"IP-CIDR", "10.0.0.0/33", kCidr},
      {"IP-CIDR", "192.168.01.0/24", kCidr},
      {"IP-CIDR", "10.0.0.0/8/8", kCidr},
      {"IP-CIDR", "10.0.0.0/", kCidr},
      {"SRC-IP-CIDR", "", kCidr},
      {"IP-CIDR6", "fe80::/10", nullptr},
      {"IP-CIDR6", "::/0", nullptr},
      {"IP-CIDR6", "::ffff:1.2.3.4/128", nullptr},
      {"IP-CIDR6", "10.0.0.0/8", kCidr6},
      {"IP-CIDR6", "::1/129", kCidr6},
      {"IP-CIDR6", "[::1]/64", kCidr6},
      {"IP-ASN", "13335", nullptr},
      {"IP-ASN", "0", nullptr},
      {"IP-ASN", "AS13335", kAsn},
      {"SRC-IP-ASN", "", kAsn},
      {"DST-PORT", "80", nullptr},
      {"DST-PORT", "+80", nullptr},
      {"DST-PORT", "1024-65535", nullptr},
      {"SRC-PORT", "80/443/8000-9000", nullptr},
      {"DST-PORT", "0", kPort},
      {"DST-PORT", "65536", kPort},
      {"DST-PORT", "90-80", kPort},
      {"DST-PORT", "80/", kPort},
      {"IN-PORT", "80,443", kPort},
      {"DST-PORT", "80 - 90", kPort},
      {"DST-PORT", "", kPort},
      {"DSCP", "0", nullptr},
      {"DSCP", "63", nullptr},
      {"DSCP", "10-20", nullptr},
      {"DSCP", "64", kDscp},
      {"DSCP", "20-10", kDscp},
      {"DSCP", "-5", kDscp},
      {"DSCP", "5-", kDscp},
      {"DSCP", "1-2-3", kDscp},
      {"UID", "0", nullptr},
      {"UID", "4294967295", nullptr},
      {"UID", "1000-2000", nullptr},
      {"UID", "4294967296", kUid},
      {"NETWORK", "TCP", nullptr},
      {"network", "Udp", nullptr},
      {"NETWORK", "tcp4", kNet},
      {"NETWORK", "icmp", kNet},
      {"NETWORK", "", kNet},
      {"AND", "((DOMAIN,a.com),(NETWORK,udp))", nullptr},
      {"AND", "()", nullptr},
      {"OR", "DOMAIN,a.com", kParen},
      {"NOT", "(", kParen},
      {"SUB-RULE", "", kParen},
      {"MATCH", "anything", nullptr},
      {"RULE-SET", "a b/c", nullptr},
      {"PROCESS-NAME", "", nullptr},
      {"DOMAIN-REGEX", "^a b$", nullptr},
      {"MADE-UP", "x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ValidateRuleValue(c.type, c.value);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.type << " " << c.value << ": " << *got;
    } else {
      EXPECT_EQ(got.value_or("(accepted)"), c.want) << c.type << " " << c.value;
    }
  }
}

TEST(RuleIds, FormAndRandomSource) {
  auto fixed = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xa0 + i);
    return std::error_code();
  };
  EXPECT_EQ(*NewCustomRuleId(35, fixed), "cr_z_a0a1a2a3");
  EXPECT_EQ(*NewCustomRuleId(36, fixed), "cr_10_a0a1a2a3");
  EXPECT_EQ(*NewCustomRuleId(0, fixed), "cr_0_a0a1a2a3");
  EXPECT_EQ(*NewCustomRuleId(-5, fixed), "cr_0_a0a1a2a3");
  auto id = NewCustomRuleId(1'700'000'000'000, SystemRandom);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("cr_[0-9a-z]+_[0-9a-f]{8}"))) << *id;
}

// The reload requests rules_apply queues.
class Queue : public config::ReloadQueue {
 public:
  void QueueReloadRequest(const AppHandle&, config::ReloadChange change) override { changes.push_back(change); }
  std::vector<config::ReloadChange> changes;
};

class RulesApplying : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
    settings->doc = config::DefaultSettings();
    h.app().state().Manage(settings);
    h.app().state().Manage<config::ReloadQueue>(queue);
  }
  AppResult<AppliedRules> Submit(std::vector<config::CustomRule> rules, std::vector<std::string> disabled = {},
                                const RandomSource& random = SystemRandom) {
    config::CustomRulesConfig c;
    c.rules = std::move(rules);
    config::SubscriptionRulesConfig s;
    s.disabled_lines = std::move(disabled);
    return RulesApply(h.handle(), *settings, std::move(c), std::move(s), random);
  }
  headless::Harness h;
  std::shared_ptr<config::SettingsState> settings = std::make_shared<config::SettingsState>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
};

TEST_F(RulesApplying, FirstFailedCheckInOrderStoresNothing) {
  struct Case {
    config::CustomRule rule;
    const char* want;
  } cases[] = {
      {{"", "", "", "", true, {}}, "internal: rule type is required"},
      {{"", "DOMAIN", "", "", true, {}}, "internal: rule target is required"},
      {{"", "DOMAIN", "", "P", true, {}}, "internal: rule value is required"},
      {{"", "DOM\nAIN", "a", "P", true, {}}, "internal: rule type cannot contain newline characters"},
      {{"", "DOMAIN", "a\rb", "P", true, {}}, "internal: rule value cannot contain newline characters"},
      {{"", "DOMAIN", "a", "P\nQ", true, {}}, "internal: rule target cannot contain newline characters"},
      {{"", "DOMAIN,X", "a", "P,Q", true, {}}, "internal: rule type cannot contain commas"},
      {{"", "DOMAIN", "a", "P,Q", true, {}}, "internal: rule target cannot contain commas"},
      {{"", "DOMAIN", "a", "P", true, {"a\nb"}}, "internal: rule flag cannot contain newline characters"},
      {{"", "DOMAIN", "a", "P", true, {"a,b"}}, "internal: rule flag cannot contain commas"},
      {{"", "DOMAIN-KEYWORD", "a, b", "P", true, {}}, "internal: rule value cannot contain commas"},
      {{"", "domain-suffix", "a b", "P", false, {}},
       "internal: DOMAIN-SUFFIX: value cannot contain spaces or slashes \u2014 enter a bare domain/name, e.g. example.com"},
      {{"", "NETWORK", "icmp", "P", true, {}}, "internal: NETWORK: value must be tcp or udp"},
  };
  for (const auto& c : cases) {
    auto r = Submit({{"ok", "DOMAIN", "fine.com", "P", true, {}}, c.rule});
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Display(), c.want);
  }
  EXPECT_EQ(settings->doc.custom_rules, config::CustomRulesConfig{});
  EXPECT_FALSE(std::filesystem::exists(*config::SettingsPath(h.app())));
  EXPECT_TRUE(queue->changes.empty());
}

// A value is one field of the rule line: a comma in it must not reach the
// line, where the engine would read the rest as the target and flags.
TEST_F(RulesApplying, AValueCannotAddFieldsToTheRuleLine) {
  struct Case {
    const char* type;
    const char* value;
    const char* want;  // null: accepted
  } cases[] = {
      {"domain", "127.0.0.2,REJECT", "internal: rule value cannot contain commas"},
      {"DOMAIN-SUFFIX", "a.com,REJECT,no-resolve", "internal: rule value cannot contain commas"},
      {"IP-CIDR", "10.0.0.0/8,REJECT", "internal: rule value cannot contain commas"},
      {"GEOIP", "CN,REJECT", "internal: rule value cannot contain commas"},
      {"RULE-SET", "ads,REJECT", "internal: rule value cannot contain commas"},
      {"PROCESS-NAME", "curl,REJECT", "internal: rule value cannot contain commas"},
      {"MADE-UP", "x,y", "internal: rule value cannot contain commas"},
      {"DOMAIN", "a.com\nMATCH,REJECT", "internal: rule value cannot contain newline characters"},
      // The engine reads these up to the last field: commas stay inside.
      {"AND", "((DOMAIN,a.com),(NETWORK,udp))", nullptr},
      {"domain-regex", "^a{1,3}\\.com$", nullptr},
      {"PROCESS-PATH-REGEX", "^/usr/bin/(a|b),c$", nullptr},
      // It also trims every field, which would change the value.
      {"DOMAIN-REGEX", "^a{1, 3}$", "internal: rule value cannot have spaces around its commas"},
      {"OR", "((DOMAIN,a.com) ,(NETWORK,udp))", "internal: rule value cannot have spaces around its commas"},
      {"MATCH", "a,b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Submit({{"", c.type, c.value, "DIRECT", true, {}}});
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << c.type << " " << c.value << ": " << r.error().Display();
      const auto& stored = r->custom_rules.rules.at(0);
      std::string line = CustomRuleLine(stored);
      // The target is the line's last field, as the engine reads it.
      EXPECT_EQ(line.substr(line.rfind(',') + 1), "DIRECT") << line;
      if (!IsMatchType(c.type)) EXPECT_EQ(line, std::string(c.type) + "," + c.value + ",DIRECT");
    } else {
      ASSERT_FALSE(r.ok()) << c.type << " " << c.value;
      EXPECT_EQ(r.error().Display(), c.want) << c.type << " " << c.value;
    }
  }
}

TEST_F(RulesApplying, CleansUpStoresAndQueuesTheReload) {
  auto r = Submit({{"  ", " domain-suffix ", " example.com ", " DIRECT ", true, {"no-resolve", " no-resolve ", ""}},
                  {" keep ", "Match", "ignored", "Proxy", false, {}},
                  {"same", "DOMAIN", "a.com", "P", true, {}},
                  {"same", "DOMAIN", "b.com", "P", true, {}}},
                 {"domain,a.com,P", "DOMAIN,a.com,P", "  ", " geoip , cn,P"});
  ASSERT_TRUE(r.ok()) << r.error().Display();
  const auto& rules = r->custom_rules.rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_TRUE(std::regex_match(rules[0].id, std::regex("cr_[0-9a-z]+_[0-9a-f]{8}"))) << rules[0].id;
  EXPECT_EQ(rules[0].rule_type, "domain-suffix");
  EXPECT_EQ(rules[0].value, "example.com");
  EXPECT_EQ(rules[0].target, "DIRECT");
  EXPECT_EQ(rules[0].flags, std::vector<std::string>{"no-resolve"});
  EXPECT_EQ(rules[1].id, " keep ");
  EXPECT_EQ(rules[1].value, "");
  EXPECT_EQ(rules[2].id, "same");
  EXPECT_EQ(rules[3].id, "same");
  EXPECT_EQ(r->subscription_rules.disabled_lines, (std::vector<std::string>{"DOMAIN,a.com,P", "GEOIP, cn,P"}));
  // Memory and disk hold what the reply holds; one reload is queued.
  EXPECT_EQ(settings->doc.custom_rules, r->custom_rules);
  auto file = config::LoadSettings(h.app()).settings;
  EXPECT_EQ(file.custom_rules, r->custom_rules);
  EXPECT_EQ(file.subscription_rules, r->subscription_rules);
  ASSERT_EQ(queue->changes.size(), 1u);
  EXPECT_EQ(queue->changes[0], config::ReloadChange::CustomRules());
  EXPECT_EQ(r->ToJson().rfind("{\"customRules\":{\"masterEnabled\":true,\"rules\":[{\"id\":", 0), 0u);
  EXPECT_NE(r->ToJson().find(",\"subscriptionRules\":{\"masterEnabled\":true,\"disabledLines\":[\"DOMAIN,a.com,P\""),
            std::string::npos);
  EXPECT_EQ(CustomRulesLoad(*settings), config::SerializeCustomRulesConfig(r->custom_rules));
}

TEST_F(RulesApplying, AFailedWriteOrRandomSourceChangesNothing) {
  // A directory where the temporary settings file must go.
  std::filesystem::create_directories(config::TempPathFor(*config::SettingsPath(h.app())));
  auto r = Submit({{"x", "DOMAIN", "a.com", "P", true, {}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(h.logs->WithMessage("rules_apply: save failed").size(), 1u);
  EXPECT_EQ(settings->doc.custom_rules, config::CustomRulesConfig{});
  std::filesystem::remove_all(config::TempPathFor(*config::SettingsPath(h.app())));

  auto broken = [](std::span<uint8_t>) { return std::make_error_code(std::errc::function_not_supported); };
  r = Submit({{"", "DOMAIN", "a.com", "P", true, {}}}, {}, broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display().rfind("internal: rule id rng: ", 0), 0u) << r.error().Display();
  EXPECT_EQ(settings->doc.custom_rules, config::CustomRulesConfig{});
  EXPECT_FALSE(std::filesystem::exists(*config::SettingsPath(h.app())));
  EXPECT_TRUE(queue->changes.empty());
}

}  // namespace
}  // namespace tamrix::custom_rules
