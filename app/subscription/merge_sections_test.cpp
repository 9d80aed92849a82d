#include "app/subscription/merge_sections.h"

#include "app/logging/log.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>

namespace tamrix::subscription {
namespace {

namespace bj = boost::json;
using yaml::Value;

Value Y(std::string_view text) {
  auto v = yaml::Parse(text, {.mode = yaml::Mode::kRoundTrip});
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

std::string Show(const Value& v) {
  auto t = yaml::TryWrite(v);
  return t.ok() ? *t : t.error().Message();
}

// Debug records of the merge, and the filter that lets them through.
class MergeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetFilter("debug");
    log::SetSink(sink_);
    unsetenv("VELTRANE_DEV_COEXIST");
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetFilter("info");
    unsetenv("VELTRANE_DEV_COEXIST");
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink_->Records()) {
      if (r.target == "veltrane_lib::subscription::merge_sections") out.push_back(r.message);
    }
    return out;
  }
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

using FieldCopies = MergeLog;

TEST_F(FieldCopies, ConvertOrSkipEachValue) {
  struct Case {
    const char* name;
    const char* section;  // JSON object
    void (*copy)(const bj::object&, yaml::Mapping&);
    const char* want;  // the mapping afterwards, as YAML flow text
    std::vector<std::string> logs;
  } cases[] = {
      {"int from a padded text", R"({"mtu":" 1400 "})",
       [](const bj::object& s, yaml::Mapping& m) { CopyIntField(s, "mtu", m, "mtu", 0, 65535); }, "{old: 1, mtu: 1400}", {}},
      {"int given as a JSON number", R"({"mtu":1400})",
       [](const bj::object& s, yaml::Mapping& m) { CopyIntField(s, "mtu", m, "mtu", 0, 65535); }, "{old: 1}", {}},
      {"int out of range", R"({"mtu":"70000"})",
       [](const bj::object& s, yaml::Mapping& m) { CopyIntField(s, "mtu", m, "mtu", 0, 65535); }, "{old: 1}",
       {"out-of-range number; skipping"}},
      {"int unparseable", R"({"mtu":"x"})",
       [](const bj::object& s, yaml::Mapping& m) { CopyIntField(s, "mtu", m, "mtu", 0, 65535); }, "{old: 1}",
       {"unparseable number; skipping"}},
      {"int replaces in place", R"({"old":"7"})",
       [](const bj::object& s, yaml::Mapping& m) { CopyIntField(s, "old", m, "old", 0, 9); }, "{old: 7}", {}},
      {"text trimmed", R"({"t":"  gvisor "})",
       [](const bj::object& s, yaml::Mapping& m) { CopyTextField(s, "t", m, "stack"); }, "{old: 1, stack: gvisor}", {}},
      {"blank text skipped", R"({"t":"   "})",
       [](const bj::object& s, yaml::Mapping& m) { CopyTextField(s, "t", m, "stack"); }, "{old: 1}", {}},
      {"bool only from a boolean", R"({"b":"true"})",
       [](const bj::object& s, yaml::Mapping& m) { CopyBoolField(s, "b", m, "b"); }, "{old: 1}", {}},
      {"empty text list stored", R"({"l":[]})",
       [](const bj::object& s, yaml::Mapping& m) { CopyTextListField(s, "l", m, "l"); }, "{old: 1, l: []}", {}},
      {"text list drops blanks and non-texts", R"({"l":[" a ", "", 3, "b"]})",
       [](const bj::object& s, yaml::Mapping& m) { CopyTextListField(s, "l", m, "l"); }, "{old: 1, l: [a, b]}", {}},
      {"non-empty list of blanks only", R"({"l":["  "]})",
       [](const bj::object& s, yaml::Mapping& m) { CopyNonemptyTextListField(s, "l", m, "old"); }, "{old: 1}", {}},
      {"non-empty list of nothing", R"({"l":[]})",
       [](const bj::object& s, yaml::Mapping& m) { CopyNonemptyTextListField(s, "l", m, "old"); }, "{old: 1}", {}},
      {"int list", R"({"u":["1000", "x", 5]})",
       [](const bj::object& s, yaml::Mapping& m) { CopyIntListField(s, "u", m, "exclude-uid"); },
       "{old: 1, exclude-uid: [1000]}", {"non-integer entry; dropped"}},
      {"missing key", R"({})", [](const bj::object& s, yaml::Mapping& m) { CopyTextListField(s, "l", m, "l"); },
       "{old: 1}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    Value m = Y("{old: 1}");
    c.copy(bj::parse(c.section).as_object(), m.AsMapping());
    EXPECT_EQ(m, Y(c.want)) << Show(m);
    EXPECT_EQ(Messages(), c.logs);
  }
  // The logged fields name the settings key and the offending value.
  sink_->Clear();
  Value m = Y("{}");
  CopyIntField(bj::parse(R"({"mixedPort":"0"})").as_object(), "mixedPort", m.AsMapping(), "mixed-port", 1, 65535);
  auto recs = sink_->WithMessage("out-of-range number; skipping");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("key"), "mixedPort");
  EXPECT_EQ(*recs[0].FieldValue("value"), "0");
}

TEST(Splitting, CommaListsAndHostValues) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitCommaList("1.1.1.1:53, ,8.8.8.8:53"), (V{"1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(SplitCommaList("   "), V{});
  EXPECT_EQ(SplitHostValues(" 1.2.3.4, 5.6.7.8  9.9.9.9,,"), (V{"1.2.3.4", "5.6.7.8", "9.9.9.9"}));
}

TEST(DirectRule, ByKindOfHost) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"10.0.0.1", "IP-CIDR,10.0.0.1/32,DIRECT,no-resolve"},
      {"010.0.0.1", "IP-CIDR,010.0.0.1/32,DIRECT,no-resolve"},
      {"1.2.3", "DOMAIN,1.2.3,DIRECT"},
      {"1.2.3.4.5", "DOMAIN,1.2.3.4.5,DIRECT"},
      {"256.1.1.1", "DOMAIN,256.1.1.1,DIRECT"},
      {"1..2.3", "DOMAIN,1..2.3,DIRECT"},
      {"fe80::1", "IP-CIDR6,fe80::1/128,DIRECT,no-resolve"},
      {"api.example.com", "DOMAIN,api.example.com,DIRECT"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectRuleForHost(c.host), c.want) << c.host;
  for (const char* bad : {"a,b", "a b", "a\tb", "a\nb", "a\x7f", "a\xc2\x85", "a\xe2\x80\xa8" "b", ""}) {
    EXPECT_FALSE(HostFitsRuleLine(bad)) << bad;
  }
  EXPECT_TRUE(HostFitsRuleLine("panel.example.com"));
}

struct MergeCase {
  const char* name;
  const char* yaml;
  MergeInputs in;
  const char* want;  // the whole result as YAML (compared as trees)
};

MergeInputs Rules(std::vector<std::string> custom, std::vector<std::string> disabled = {}, bool master = true,
                  std::optional<std::string> host = std::nullopt) {
  MergeInputs in;
  in.custom_rule_lines = std::move(custom);
  in.disabled_lines = std::move(disabled);
  in.master_enabled = master;
  in.panel_host = std::move(host);
  // An empty dns section keeps the built-in resolvers out of these results.
  in.local.dns = bj::object{};
  return in;
}

MergeInputs Section(const char* which, const char* json) {
  MergeInputs in = Rules({});
  bj::value v = bj::parse(json);
  std::string w = which;
  if (w == "tun") in.local.tun = v;
  if (w == "sniffer") in.local.sniffer = v;
  if (w == "kelvan") in.local.kelvan = v;
  if (w == "dns") in.local.dns = v;
  return in;
}

using Merge = MergeLog;

TEST_F(Merge, EdgeCases) {
  const MergeCase cases[] = {
      {"no rules key, nothing to add", "dns: {}\n", Rules({}, {"DOMAIN,x,DIRECT"}), "dns: {}\n"},
      {"rules, host and custom lines in front", "dns: {}\nrules: [X, 'MATCH,P']\n",
       Rules({"A", "B"}, {}, true, "h.example"),
       "dns: {}\nrules: ['DOMAIN,h.example,DIRECT', A, B, X, 'MATCH,P']\n"},
      {"a custom line equal to a subscription rule stays twice", "dns: {}\nrules: ['DOMAIN,a,P']\n",
       Rules({"DOMAIN,a,P"}), "dns: {}\nrules: ['DOMAIN,a,P', 'DOMAIN,a,P']\n"},
      {"master off keeps only MATCH lines and non-texts", "dns: {}\nrules: ['DOMAIN,a,P', ' match ,P', 7, 'GEOIP,CN,D']\n",
       Rules({}, {}, false), "dns: {}\nrules: [' match ,P', 7]\n"},
      {"disabled line matches a padded rule", "dns: {}\nrules: [' domain-suffix , a.com,P', 'DOMAIN,b,P']\n",
       Rules({}, {"DOMAIN-SUFFIX, a.com,P"}), "dns: {}\nrules: ['DOMAIN,b,P']\n"},
      {"a host that would split the line gets no rule", "dns: {}\nrules: []\n", Rules({}, {}, true, "a.com,DIRECT"),
       "dns: {}\nrules: []\n"},
      {"port moves to mixed-port", "dns: {}\nport: 7890\n", Rules({}), "dns: {}\nport: 0\nmixed-port: 7890\n"},
      {"mixed-port 0 is unset", "dns: {}\nmixed-port: 0\nsocks-port: 7891\n", Rules({}),
       "dns: {}\nmixed-port: 7891\nsocks-port: 0\n"},
      {"text port left alone", "dns: {}\nport: '7890'\n", Rules({}), "dns: {}\nport: '7890'\n"},
      {"loopback added to allowed", "dns: {}\nlan-allowed-ips: [192.168.0.0/16]\n", Rules({}),
       "dns: {}\nlan-allowed-ips: [127.0.0.1/32, '::1/128', 192.168.0.0/16]\n"},
      {"loopback present", "dns: {}\nlan-allowed-ips: [127.0.0.2/32, '::1']\n", Rules({}),
       "dns: {}\nlan-allowed-ips: [127.0.0.2/32, '::1']\n"},
      {"everything allowed", "dns: {}\nlan-allowed-ips: ['::/0', 10.0.0.0/8]\n", Rules({}),
       "dns: {}\nlan-allowed-ips: ['::/0', 10.0.0.0/8]\n"},
      {"empty allowed list removed", "lan-allowed-ips: []\nx: 1\ndns: {}\n", Rules({}), "dns: {}\nx: 1\n"},
      {"loopback stripped from disallowed", "dns: {}\nlan-disallowed-ips: [127.0.0.0/8, 10.0.0.0/8, '::1']\n",
       Rules({}), "dns: {}\nlan-disallowed-ips: [10.0.0.0/8]\n"},
      {"empty tun section", "dns: {}\n", Section("tun", "{}"), "dns: {}\ntun: {enable: false}\n"},
      {"tun keys", "dns: {}\ntun: {enable: true, stack: system}\n",
       Section("tun", R"({"stack":"gvisor","mtu":" 1400 ","autoRoute":true,"dnsHijack":"any:53, ,tcp://any:53",
                          "excludeUid":["1000","x",5],"routeExcludeAddr":[]})"),
       "dns: {}\ntun: {enable: false, stack: gvisor, mtu: 1400, auto-route: true, dns-hijack: ['any:53', 'tcp://any:53'], "
       "route-exclude-address: [], exclude-uid: [1000]}\n"},
      {"dns hijack of blanks", "dns: {}\n", Section("tun", R"({"dnsHijack":"  "})"), "dns: {}\ntun: {enable: false}\n"},
      {"sniffer ports", "dns: {}\n", Section("sniffer", R"({"enable":true,"httpPorts":"80, 8080-8090","tlsPorts":" "})"),
       "dns: {}\nsniffer: {enable: true, sniff: {HTTP: {ports: [80, 8080-8090]}}}\n"},
      {"credentials", "dns: {}\n",
       Section("kelvan", R"({"authCreds":[{"user":" u ","pass":" p "},{"user":"v"},{"pass":"w"}]})"),
       "dns: {}\nauthentication: ['u:p', 'v:']\n"},
      {"delay url replaces existing urls only",
       "dns: {}\nproxy-groups: [{name: a, url: old}, {name: b}]\nproxy-providers: {p: {health-check: {url: old}}, q: {}}\n",
       Section("kelvan", R"({"delayUrl":" https://t.example/204 "})"),
       "dns: {}\nproxy-groups: [{name: a, url: 'https://t.example/204'}, {name: b}]\n"
       "proxy-providers: {p: {health-check: {url: 'https://t.example/204'}}, q: {}}\n"},
      {"delay url of another scheme", "dns: {}\nproxy-groups: [{name: a, url: old}]\n",
       Section("kelvan", R"({"delayUrl":"HTTP://x"})"), "dns: {}\nproxy-groups: [{name: a, url: old}]\n"},
      {"engine keys and the loopback check after them", "dns: {}\n",
       Section("kelvan", R"({"allowLan":true,"mixedPort":"7000","lanAllowed":["10.0.0.0/8"],"storeFakeIp":"x","logLevel":"debug"})"),
       "dns: {}\nallow-lan: true\nmixed-port: 7000\nlan-allowed-ips: [127.0.0.1/32, '::1/128', 10.0.0.0/8]\nprofile: {}\n"
       "log-level: debug\n"},
      {"section of the wrong kind", "dns: {}\n", Section("kelvan", "[1]"), "dns: {}\n"},
      {"dns hosts replace the subscription's", "hosts: {old: 1.1.1.1}\n",
       Section("dns", R"({"hosts":[{"domain":" a.lan ","value":"1.2.3.4, 5.6.7.8"},{"domain":"b.lan","value":"9.9.9.9"},
                                   {"value":"x"},{"domain":"c","value":" "}]})"),
       "hosts: {a.lan: [1.2.3.4, 5.6.7.8], b.lan: 9.9.9.9}\ndns: {}\n"},
      {"dns hosts all skipped", "hosts: {old: 1.1.1.1}\n", Section("dns", R"({"hosts":[{"domain":"c"}]})"),
       "hosts: {old: 1.1.1.1}\ndns: {}\n"},
      {"dns enhanced and lists", "dns: {nameserver: [keep], listen: ':53'}\n",
       Section("dns", R"({"enhanced":" redirhost ","nameserver":["  "],"fakeIpFilter":[],"fallbackGeoip":"true"})"),
       "dns: {nameserver: [keep], listen: ':53', enhanced-mode: redir-host, fake-ip-filter: [], fallback-filter: {}}\n"},
      {"dns section not an object", "x: 1\n", Section("dns", "[]"), "x: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = MergeLocalSections(c.yaml, c.in);
    ASSERT_TRUE(out.ok()) << out.error().Display();
    EXPECT_EQ(Y(*out), Y(c.want)) << *out;
  }
}

TEST_F(Merge, Failures) {
  struct Case {
    const char* yaml;
    MergeInputs in;
    std::string want;
  } cases[] = {
      {"rules: {a: 1}\n", MergeInputs{}, "yaml `rules` field is not a sequence"},
      {"rules: !t {a: 1}\n", Rules({"A"}), "yaml `rules` field is not a sequence"},
      {"- a\n", MergeInputs{}, "yaml top-level is not a mapping"},
      {"---\n", MergeInputs{}, "yaml top-level is not a mapping"},
      {"", MergeInputs{}, "yaml top-level is not a mapping"},
      {"a: 1\n---\nb: 2\n", MergeInputs{}, "yaml parse: yaml: line 2, column 1: more than one document"},
  };
  for (const auto& c : cases) {
    auto out = MergeLocalSections(c.yaml, c.in);
    ASSERT_FALSE(out.ok()) << c.yaml;
    EXPECT_EQ(out.error().Display(), c.want) << c.yaml;
  }
}

TEST_F(Merge, DnsDefaultsAndTheShortcut) {
  // Without a dns section the built-in one replaces the resolver lists and
  // keeps the subscription's other keys.
  const std::string sub = "# comment\nmode: rule\ndns:\n  listen: 0.0.0.0:53\n  fallback: [tls://f]\n  nameserver: [old]\n";
  auto merged = MergeLocalSections(sub, MergeInputs{});
  ASSERT_TRUE(merged.ok());
  Value tree = Y(*merged);
  const Value* dns = tree.Find("dns");
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(*dns->Find("listen"), Value("0.0.0.0:53"));
  EXPECT_EQ(*dns->Find("fallback"), Y("[tls://f]"));
  EXPECT_EQ(*dns->Find("enhanced-mode"), Value("fake-ip"));
  EXPECT_EQ(dns->Find("fake-ip-filter")->AsSequence().size(), 6u);
  EXPECT_EQ(*dns->Find("fallback-filter")->Find("geoip-code"), Value("CN"));
  EXPECT_EQ(dns->Find("direct-nameserver"), nullptr);
  EXPECT_EQ(tree.Find("hosts"), nullptr);
  // Merged once, the text is returned unchanged the second time.
  auto again = MergeLocalSections(*merged, MergeInputs{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *merged);
  std::string commented = "# kept\n" + *merged + "# trailing\n";
  EXPECT_EQ(*MergeLocalSections(commented, MergeInputs{}), commented);
  // The step itself reports no change the second time.
  yaml::Mapping root = Y(*merged).AsMapping();
  EXPECT_FALSE(MergeDnsSection(root, std::nullopt));
  yaml::Mapping bare;
  EXPECT_TRUE(MergeDnsSection(bare, bj::value(bj::object{})));
  EXPECT_FALSE(MergeDnsSection(bare, bj::value(bj::array{})));
}

TEST_F(Merge, DevCoexistWins) {
  struct Case {
    const char* env;
    bool on;
  } cases[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {" 1", false}};
  for (const auto& c : cases) {
    setenv("VELTRANE_DEV_COEXIST", c.env, 1);
    MergeInputs in = Section("kelvan", R"({"mixedPort":"7000"})");
    in.local.tun = bj::parse(R"({"device":"tun9"})");
    auto out = MergeLocalSections("dns: {listen: ':53'}\n", in);
    ASSERT_TRUE(out.ok());
    Value t = Y(*out);
    EXPECT_EQ(*t.Find("mixed-port"), Value(c.on ? 33894 : 7000)) << c.env;
    EXPECT_EQ(*t.Find("tun")->Find("device"), Value(c.on ? "utun2027" : "tun9")) << c.env;
    EXPECT_EQ(*t.Find("dns")->Find("listen"), Value(c.on ? "127.0.0.1:35354" : ":53")) << c.env;
  }
}

TEST_F(Merge, LogsOnlyAtDebugUnderItsTarget) {
  MergeInputs in = Section("tun", "5");
  in.local.sniffer = bj::parse("[]");
  in.local.kelvan = bj::parse(R"({"mixedPort":"0"})");
  ASSERT_TRUE(MergeLocalSections("a: 1\n", in).ok());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"tun section is not a JSON object; skipping",
                                                  "sniffer section is not a JSON object; skipping",
                                                  "out-of-range number; skipping"}));
  for (const auto& r : sink_->Records()) EXPECT_EQ(r.level, log::Level::Debug);
}

}  // namespace
}  // namespace tamrix::subscription
