#include "core/adapter/provider/override/override.h"

#include "core/adapter/provider/override/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::provider::override {
namespace {

using testutil::Same;
using testutil::Show;
using testutil::Y;

const structure::DecoderOptions kProvider{.TagKey = "provider", .WeakTyping = true};

// The override record as a provider's configuration writes it.
overrideSchema Decode(const std::string& yaml_text) {
  overrideSchema o;
  auto doc = yaml::Parse(yaml_text);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  if (!doc.ok()) return o;
  Error err = structure::Decoder(kProvider).Decode(*doc, &o);
  EXPECT_FALSE(err) << err.Message();
  return o;
}

std::string DecodeError(const std::string& yaml_text) {
  overrideSchema o;
  auto doc = yaml::Parse(yaml_text);
  EXPECT_TRUE(doc.ok());
  return structure::Decoder(kProvider).Decode(*doc, &o).Message();
}

struct Outcome {
  Value record;
  std::string error;
};

Outcome Apply(const overrideSchema& o, const std::string& record) {
  yaml::Mapping m = Y(record).AsMapping();
  Error err = o.Apply(m);
  return {Value(std::move(m)), err.Message()};
}

TEST(Override, EmptyOverrideChangesNothing) {
  overrideSchema o = Decode("{}");
  auto r = Apply(o, "{name: a, udp: true, port: 1}");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(Same(r.record, Y("{name: a, udp: true, port: 1}")));
}

TEST(Override, ConnectionKeys) {
  overrideSchema o = Decode(R"(
tfo: true
mptcp: false
udp: false
udp-over-tcp: true
up: "10 Mbps"
down: "100"
dialer-proxy: ""
skip-cert-verify: false
name-cert-verify: example.com
interface-name: eth0
routing-mark: 255
ip-version: ipv4-prefer
)");
  struct Case {
    std::string record, want;
  } cases[] = {
      {"{name: a, udp: true, dialer-proxy: provider-own}",
       "{name: a, udp: false, dialer-proxy: '', tfo: true, mptcp: false, udp-over-tcp: true, up: 10 Mbps, "
       "down: '100', skip-cert-verify: false, name-cert-verify: example.com, interface-name: eth0, routing-mark: 255, "
       "ip-version: ipv4-prefer}"},
      {"{name: b}",
       "{name: b, udp: false, dialer-proxy: '', tfo: true, mptcp: false, udp-over-tcp: true, up: 10 Mbps, "
       "down: '100', skip-cert-verify: false, name-cert-verify: example.com, interface-name: eth0, routing-mark: 255, "
       "ip-version: ipv4-prefer}"},
  };
  for (const auto& c : cases) {
    auto r = Apply(o, c.record);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(Same(r.record, Y(c.want))) << c.record;
    // The routing mark is an integer, the texts stay texts.
    EXPECT_EQ(r.record.Find("routing-mark")->kind(), yaml::Kind::kInt);
    EXPECT_EQ(r.record.Find("down")->kind(), yaml::Kind::kString);
  }
  // The keys go in in the order of the table, after the record's own.
  auto r = Apply(o, "{name: c}");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.record.AsMapping()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "tfo", "mptcp", "udp", "udp-over-tcp", "up", "down", "dialer-proxy",
                                            "skip-cert-verify", "name-cert-verify", "interface-name", "routing-mark",
                                            "ip-version"}));
}

TEST(Override, NameRewrites) {
  struct Case {
    std::string config, name, want;
  } cases[] = {
      {"proxy-name: [{pattern: '^', target: HK-}]", "node-1", "HK-node-1"},
      {"{proxy-name: [{pattern: '^', target: HK-}], additional-prefix: A-, additional-suffix: -Z}", "node-1",
       "A-HK-node-1-Z"},
      // In list order: the second sees what the first produced.
      {"proxy-name: [{pattern: 'node', target: srv}, {pattern: 'srv-(\\d+)', target: 'S$1'}]", "node-7", "S7"},
      {"proxy-name: [{pattern: '(?<cc>[A-Z]{2})-(\\d+)', target: '${cc}_$2'}]", "HK-01 JP-02", "HK_01 JP_02"},
      {"proxy-name: [{pattern: '\\s+', target: ' '}]", "a \t b   c", "a b c"},
      {"proxy-name: [{pattern: 'x', target: '$9'}]", "axb", "ab"},
      {"proxy-name: [{pattern: '(a)?b', target: '[$1]'}]", "b ab", "[] [a]"},
      {"proxy-name: [{pattern: '.', target: '*'}]", "h\u00e9", "**"},
      {"proxy-name: [{pattern: '(?i)HK', target: 'Hong Kong'}]", "hk 1", "Hong Kong 1"},
      {"additional-suffix: ''", "n", "n"},
  };
  for (const auto& c : cases) {
    overrideSchema o = Decode(c.config);
    auto r = Apply(o, "{name: '" + c.name + "'}");
    EXPECT_EQ(r.error, "") << c.config;
    EXPECT_TRUE(Same(r.record, Value(yaml::Mapping{{"name", Value(c.want)}}))) << c.config;
  }
}

// A pattern that backtracks past the match limit counts as no match: the
// name stays as it was and the record is not refused.
TEST(Override, BacktrackingLimitIsNoMatch) {
  overrideSchema o = Decode("proxy-name: [{pattern: '(a+)+$', target: X}]");
  std::string name(64, 'a');
  name += '!';
  auto r = Apply(o, "{name: " + name + "}");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.record.Find("name")->AsString(), name);
}

TEST(Override, ExpressionsSeeTheRewrittenName) {
  overrideSchema o = Decode(R"(
additional-prefix: "P-"
additional-suffix: "-S"
udp: true
override-expr:
  - '.seen = .name'
  - '.udp-seen = .udp | .name = .seen + "!"'
)");
  auto r = Apply(o, "{name: n, udp: false}");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(Same(r.record, Y("{name: P-n-S!, udp: true, seen: P-n-S, udp-seen: true}")));
}

TEST(Override, ExpressionErrorsNameIndexAndText) {
  overrideSchema o = Decode(R"(
override-expr:
  - '.first = 1'
  - '.second = 2 | .bad[-1] = "x\ty" | .never = 3'
)");
  yaml::Mapping m = Y("{name: n}").AsMapping();
  Error err = o.Apply(m);
  EXPECT_EQ(err.Message(),
            "override-expr[1] \".second = 2 | .bad[-1] = \\\"x\\\\ty\\\" | .never = 3\": "
            "update .bad[-1]: array index -1 is out of range");
  // What ran before the failing statement stays on the record.
  EXPECT_TRUE(Same(Value(m), Y("{name: n, first: 1, second: 2}")));
}

TEST(Override, ProxyNameEngineErrors) {
  overrideSchema o = Decode("proxy-name: [{pattern: 'a', target: '${'}]");
  auto r = Apply(o, "{name: abc}");
  EXPECT_EQ(r.error.rfind("proxy name replace error: ", 0), 0u) << r.error;
  // A pattern that does not match leaves even a broken target unused.
  auto r2 = Apply(o, "{name: xyz}");
  EXPECT_EQ(r2.error, "");
}

TEST(Override, DecodeRefusesBadEntries) {
  EXPECT_EQ(DecodeError("override-expr: ['.a = ']"),
            "cannot parse 'override-expr[0]' as OverrideExpr: column 6: expected value");
  EXPECT_EQ(DecodeError("proxy-name: [{pattern: '(', target: x}]"),
            "cannot parse 'proxy-name[0].pattern' as overrideProxyNamePattern: "
            "missing closing parenthesis at offset 1");
  EXPECT_EQ(DecodeError("proxy-name: [{target: x}]"), "'proxy-name[0]' has unset fields: pattern");
  EXPECT_EQ(DecodeError("routing-mark: abc"),
            "cannot parse 'routing-mark' as int: parsing \"abc\": invalid syntax");
}

// Applying to many records leaves the override as it was.
TEST(Override, ApplyingChangesNothingInTheOverride) {
  overrideSchema o = Decode(R"(
proxy-name: [{pattern: 'a', target: b}]
override-expr: ['.n = (.n // 0) + 1 | .ports[] |= . + 1']
)");
  for (int i = 0; i < 3; ++i) {
    auto r = Apply(o, "{name: aa, ports: [1]}");
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(Same(r.record, Y("{name: bb, ports: [2], n: 1}")));
  }
  EXPECT_EQ(o.Expressions[0].source(), ".n = (.n // 0) + 1 | .ports[] |= . + 1");
}

}  // namespace
}  // namespace veltrane::adapter::provider::override
