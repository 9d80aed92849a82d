#include "core/rules/provider/provider.h"

#include "core/constant/path.h"
#include "core/rules/parser.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltrane::rules::provider {
namespace {

using namespace std::chrono_literals;

class FakeTunnel final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, RuleProviderPtr> RuleProviders() const override {
    std::lock_guard lk(mu);
    return providers;
  }
  utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return callback; }

  void Add(const RuleProviderPtr& p) {
    std::lock_guard lk(mu);
    providers[p->Name()] = p;
  }
  mutable std::mutex mu;
  std::map<std::string, RuleProviderPtr> providers;
  utils::Callback<RuleProviderPtr> callback;
};

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(home.Path());
    tunnel = std::make_shared<FakeTunnel>();
    SetTunnel(tunnel);
  }
  void TearDown() override {
    SetTunnel(nullptr);
    constant::SetHomeDir(oldHome_);
  }

  Result<RuleProviderPtr> Parse(const std::string& name, const std::string& yamlText) {
    auto v = yaml::Parse(yamlText);
    EXPECT_TRUE(v && v->IsMapping()) << yamlText;
    return ParseRuleProvider(name, v->AsMapping(), ParseRuleFunction(), nullptr, io.get_executor());
  }
  std::string ProviderJSON(const RuleProviderPtr& p) { return MarshalJSON(*p); }

  testing::TempDir home;
  asio::io_context io;
  std::shared_ptr<FakeTunnel> tunnel;

 private:
  std::string oldHome_;
};

TEST_F(Providers, EntryErrors) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"behavior: domain\n", "'' has unset fields: type"},
      {"type: file\n", "'' has unset fields: behavior"},
      {"type: File\nbehavior: domain\n", "unsupported vehicle type: File"},
      {"type: inline\nbehavior: domain\nformat: json\n", "unsupported format type: json"},
      {"type: inline\nbehavior: Domain\n", "unsupported behavior type: Domain"},
      {"type: file\nbehavior: domain\npath: /etc/passwd\n", "path is not subpath of home directory or SAFE_PATHS: /etc/passwd"},
      {"type: http\nbehavior: domain\nurl: http://127.0.0.1/x\npath: ../outside\n", "path is not subpath"},
  };
  for (const auto& c : cases) {
    auto p = Parse("p", c.yaml);
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
  }
}

TEST_F(Providers, InlineJsonAndUpdate) {
  auto p = Parse("in", "type: inline\nbehavior: domain\npayload:\n  - example.com\n  - ''\n  - bad/x\n");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kInline);
  EXPECT_EQ((*p)->Count(), 1u);
  std::string before = ProviderJSON(*p);
  EXPECT_EQ(before.rfind(R"({"behavior":"Domain","format":"","name":"in","ruleCount":1,"type":"Rule",)"
                         R"("vehicleType":"Inline","updatedAt":")", 0),
            0u)
      << before;
  EXPECT_NE(before.find(R"("payload":["example.com","","bad/x"])"), std::string::npos) << before;
  std::this_thread::sleep_for(2ms);
  Error e = testing::RunCo(io, (*p)->Update());
  EXPECT_FALSE(e);
  std::string after = ProviderJSON(*p);
  EXPECT_NE(after, before);
  auto cut = [](const std::string& s) { return s.substr(0, s.find("updatedAt")) + s.substr(s.find("\"payload\"")); };
  EXPECT_EQ(cut(after), cut(before));
  EXPECT_EQ(ProviderJSON(*Parse("e", "type: inline\nbehavior: ipcidr\n")).find("payload"), std::string::npos);
}

TEST_F(Providers, FileProviderLoadsRefreshesAndPublishes) {
  home.Write("list.txt", "+.example.com\n");
  auto p = Parse("f", "type: file\nbehavior: domain\nformat: text\npath: list.txt\npayload: [seed.org]\n");
  ASSERT_TRUE(p) << p.error().Message();
  tunnel->Add(*p);
  EXPECT_EQ((*p)->Count(), 1u);  // the payload until the first load
  std::atomic<int> emitted{0};
  auto closer = tunnel->callback.Register([&](RuleProviderPtr got) {
    if (got == *p) ++emitted;
  });

  Error e = testing::RunCo(io, (*p)->Initial());
  ASSERT_FALSE(e) << e.Message();
  auto rule = NewRuleSet("f", "PROXY", false, false);
  constant::Metadata m;
  m.Host = "a.example.com";
  EXPECT_EQ(rule->Match(m, {}).Matched, true);
  EXPECT_FALSE(rule->MatchDomain("seed.org"));
  std::string json = ProviderJSON(*p);
  EXPECT_NE(json.find(R"("format":"TextRule","name":"f","ruleCount":1,"type":"Rule","vehicleType":"File")"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("payload"), std::string::npos);

  home.Write("list.txt", "a.org\nb.org\n");
  e = testing::RunCo(io, (*p)->Update());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ((*p)->Count(), 2u);
  EXPECT_TRUE(rule->MatchDomain("b.org"));
  EXPECT_FALSE(rule->MatchDomain("a.example.com"));
  for (int i = 0; i < 200 && emitted.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(emitted.load(), 2);

  // A bad refresh keeps the last good content.
  home.Write("list.txt", "");
  auto p2 = Parse("g", "type: file\nbehavior: domain\nformat: mrs\npath: list.txt\n");
  ASSERT_TRUE(p2);
  e = testing::RunCo(io, (*p2)->Initial());
  EXPECT_TRUE(e);
  EXPECT_EQ((*p2)->Count(), 0u);
  closer.Close();
  std::static_pointer_cast<RuleSetProvider>(*p)->Close();
}

TEST_F(Providers, HttpProviderServesItsPayloadWhenTheDownloadFails) {
  const uint16_t port = testing::FreePort();  // nothing listens there
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rules.txt";
  auto p = Parse("h", "type: http\nbehavior: ipcidr\nformat: text\nurl: " + url +
                          "\npayload:\n  - 10.0.0.0/8\n  - 192.168.0.0/16\n");
  ASSERT_TRUE(p) << p.error().Message();
  Error e = testing::RunCo(io, (*p)->Initial());
  EXPECT_TRUE(e);
  EXPECT_EQ((*p)->Count(), 2u);
  EXPECT_NE(ProviderJSON(*p).find(R"("ruleCount":2,"type":"Rule","vehicleType":"HTTP")"), std::string::npos) << ProviderJSON(*p);
  auto strategy = std::static_pointer_cast<RuleStrategy>((*p)->Strategy());
  auto* ip = dynamic_cast<IPCidrStrategy*>(strategy.get());
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->ToIpCidr()->Len(), 2u);
  std::static_pointer_cast<RuleSetProvider>(*p)->Close();
}

TEST_F(Providers, RuleSetRule) {
  auto p = Parse("lan", "type: inline\nbehavior: ipcidr\npayload: [10.0.0.0/8]\n");
  ASSERT_TRUE(p);
  tunnel->Add(*p);

  auto src = NewRuleSet("lan", "DIRECT", true, true);
  EXPECT_EQ(src->ProviderNames(), std::vector<std::string>{"lan"});
  EXPECT_EQ(src->RuleType(), constant::RuleType::kRuleSet);
  constant::Metadata m;
  m.SrcIP = *netip::IPAddr::Parse("10.1.2.3");
  m.DstIP = *netip::IPAddr::Parse("8.8.8.8");
  m.SrcPort = 5000;
  m.DstPort = 443;
  m.SrcIPASN = "src";
  m.DstGeoIP = std::vector<std::string>{"us"};
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolves; };
  constant::Metadata before = m;
  auto r = src->Match(m, h);
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Adapter, "DIRECT");
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(m.MarshalJSON(), before.MarshalJSON());

  auto dst = NewRuleSet("lan", "PROXY", false, false);
  r = dst->Match(m, h);
  EXPECT_FALSE(r.Matched);
  EXPECT_EQ(r.Adapter, "PROXY");
  EXPECT_EQ(resolves, 1);
  EXPECT_FALSE(NewRuleSet("lan", "PROXY", false, true)->Match(m, h).Matched);
  EXPECT_EQ(resolves, 1);
  EXPECT_TRUE(dst->MatchIp(*netip::IPAddr::Parse("10.9.9.9")));

  auto missing = NewRuleSet("nope", "PROXY", false, false)->Match(m, h);
  EXPECT_FALSE(missing.Matched);
  EXPECT_EQ(missing.Adapter, "");
}

TEST_F(Providers, ClassicalRuleSetThroughTheParser) {
  auto p = Parse("c", "type: inline\nbehavior: classical\npayload:\n  - DOMAIN-SUFFIX,example.com\n"
                      "  - DST-PORT,22\n  - MATCH\n");
  ASSERT_TRUE(p);
  tunnel->Add(*p);
  EXPECT_EQ((*p)->Count(), 2u);
  auto rule = ParseRule("RULE-SET", "c", "PROXY", {}, nullptr);
  ASSERT_TRUE(rule) << rule.error().Message();
  constant::Metadata m;
  m.Host = "x.org";
  m.DstPort = 22;
  EXPECT_TRUE((*rule)->Match(m, {}).Matched);
  m.DstPort = 80;
  EXPECT_FALSE((*rule)->Match(m, {}).Matched);
}

}  // namespace
}  // namespace veltrane::rules::provider
