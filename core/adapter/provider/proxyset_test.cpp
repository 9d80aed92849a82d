#include "core/adapter/provider/provider.h"

#include "core/adapter/provider/compatible.h"

#include "core/component/resource/vehicle.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::provider {
namespace {

using namespace std::chrono_literals;

ProxiesParser Parser() { return *NewProxiesParser("pd", nullptr, "", "", "", "", {}, ""); }

std::shared_ptr<HealthCheck> NoCheck() { return NewHealthCheck({}, "", 0, 0, true, {}); }

yaml::Sequence Payload(std::initializer_list<const char*> names) {
  yaml::Sequence s;
  for (const char* n : names) s.emplace_back(yaml::Mapping{{"name", n}, {"type", "direct"}});
  return s;
}

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

TEST(InlineProvider, PayloadIsTheList) {
  auto p = NewInlineProvider("in", Payload({"a", "b"}), Parser(), NoCheck());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kInline);
  auto empty = NewInlineProvider("in", {}, Parser(), NoCheck());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "file doesn't have any proxy");
}

TEST(ProxySetProvider, FileSourceReplacesPayloadAndRaisesVersion) {
  asio::io_context io;
  testing::TempDir dir;
  dir.Write("list.yaml", "proxies:\n  - {name: f1, type: direct}\n");
  auto p = NewProxySetProvider("fp", 0ns, Payload({"seed"}), Parser(),
                               std::make_shared<resource::FileVehicle>(dir.File("list.yaml")), NoCheck(),
                               io.get_executor());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Names((*p)->Proxies()), std::vector<std::string>{"seed"});
  EXPECT_EQ((*p)->Version(), 0u);
  Error e = testing::RunCo(io, (*p)->Initial());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Names((*p)->Proxies()), std::vector<std::string>{"f1"});
  EXPECT_EQ((*p)->Version(), 1u);
  // A list that does not parse keeps the current one.
  dir.Write("list.yaml", "proxies: []\n");
  Error u = testing::RunCo(io, (*p)->Update());
  ASSERT_TRUE(u);
  EXPECT_EQ(u.Message(), "file doesn't have any proxy");
  EXPECT_EQ(Names((*p)->Proxies()), std::vector<std::string>{"f1"});
  (*p)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::provider

namespace veltrane::adapter::provider {
namespace {

TEST(ProviderJSON, Forms) {
  auto in = NewInlineProvider("in", Payload({"a"}), Parser(), NewHealthCheck({}, "http://t/", 0, 0, true, {}));
  ASSERT_TRUE(in);
  auto j = (*in)->MarshalJSON();
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_TRUE(j->starts_with(R"({"name":"in","type":"Proxy","vehicleType":"Inline","proxies":[{)")) << *j;
  EXPECT_NE(j->find(R"("testUrl":"http://t/","expectedStatus":"*","updatedAt":")"), std::string::npos) << *j;
  EXPECT_EQ(j->find("subscriptionInfo"), std::string::npos);

  auto c = NewCompatibleProvider("g", (*in)->Proxies(), NoCheck());
  ASSERT_TRUE(c);
  auto cj = MarshalJSON(**c);
  ASSERT_TRUE(cj);
  EXPECT_NE(cj->find(R"("vehicleType":"Compatible")"), std::string::npos) << *cj;
  EXPECT_NE(cj->find(R"("updatedAt":"0001-01-01T00:00:00Z")"), std::string::npos) << *cj;
}

}  // namespace
}  // namespace veltrane::adapter::provider

#include "core/constant/path.h"

namespace veltrane::adapter::provider {
namespace {

// Answers /list with a one-proxy list and a subscription-userinfo header.
constexpr const char* kServer = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = b'proxies:\n  - {name: h1, type: direct}\n'
        self.send_response(200); self.send_header('Subscription-Userinfo', 'upload=1; download=2; total=3; expire=4')
        self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

TEST(ProxySetProvider, HTTPSourceKeepsSubscriptionInfo) {
  if (!testing::HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  asio::io_context io;
  testing::TempDir dir;
  constant::SetHomeDir(dir.Path());
  dir.Write("server.py", kServer);
  uint16_t port = testing::FreePort();
  testing::Process server({"python3", dir.File("server.py"), std::to_string(port)});
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(20)));
  auto v = std::make_shared<resource::HTTPVehicle>("http://127.0.0.1:" + std::to_string(port) + "/list",
                                                   dir.File("cache/list"), "", std::nullopt, 20s, 0, nullptr);
  auto p = NewProxySetProvider("hp", 0ns, {}, Parser(), v, NoCheck(), io.get_executor());
  ASSERT_TRUE(p);
  Error e = testing::RunCo(io, (*p)->Initial());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Names((*p)->Proxies()), std::vector<std::string>{"h1"});
  EXPECT_EQ((*p)->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 3, 4}));
  auto j = (*p)->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_NE(j->find(R"("subscriptionInfo":{"Upload":1,"Download":2,"Total":3,"Expire":4})"), std::string::npos) << *j;
  (*p)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::provider

#include "core/adapter/provider/parse.h"

namespace veltrane::adapter::provider {
namespace {

Result<yaml::Mapping> Yaml(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) return v.error();
  return v->AsMapping();
}

TEST(ParseProxyProvider, Kinds) {
  asio::io_context io;
  testing::TempDir dir;
  constant::SetHomeDir(dir.Path());
  struct Case {
    std::string yaml;
    std::string err;  // prefix; empty: success
    constant::provider::VehicleType vt = constant::provider::VehicleType::kInline;
  };
  const Case cases[] = {
      {"type: inline\npayload: [{name: a, type: direct}]\nhealth-check: {enable: true, url: 'http://t/'}", ""},
      {"type: inline\n", "file doesn't have any proxy"},
      {"type: ftp\n", "unsupport vehicle type: ftp"},
      {"type: file\npath: /etc/passwd\n", "path is not subpath of home directory or SAFE_PATHS"},
      {"type: file\npath: ./p.yaml\n", "", constant::provider::VehicleType::kFile},
      {"type: http\nurl: 'http://127.0.0.1:1/x'\ninterval: 3600\n", "", constant::provider::VehicleType::kHTTP},
      {"type: http\nurl: 'http://127.0.0.1:1/x'\npath: ../../x\n", "path is not subpath"},
      {"type: inline\nfilter: '('\n", "invalid filter regex: "},
      {"type: inline\nhealth-check: {enable: true, expected-status: 'x'}\n", "x"},
      {"path: ./p.yaml\n", "x"},                                   // no type: the decoder's error
      {"type: inline\nhealth-check: {url: 'http://t/'}\n", "x"},  // health-check without enable
      {"type: inline\nexclude-filter: 'a`('\n", "invalid excludeFilter regex: "},
      {"type: inline\npayload: [{name: a, type: nope}]\n", "proxy [a] (nope) error: unsupport proxy type: nope"},
      {"type: inline\npayload: [{type: direct}]\n", "file doesn't have any proxy"},
      {"type: inline\nfilter: zz\npayload: [{name: a, type: direct}]\n",
       "doesn't match any proxy, please check your filter"},
      {"type: file\npath: ./p.yaml\npayload: [{name: a, type: direct}, {name: b, type: nope}]\n",
       "proxy [b] (nope) error: "},
  };
  for (const auto& c : cases) {
    auto m = Yaml(c.yaml);
    ASSERT_TRUE(m) << c.yaml;
    auto p = ParseProxyProvider("pp", *m, nullptr, io.get_executor());
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.yaml << ": " << p.error().Message();
      EXPECT_EQ((*p)->VehicleType(), c.vt) << c.yaml;
      EXPECT_EQ((*p)->Name(), "pp");
    } else {
      ASSERT_FALSE(p) << c.yaml;
      if (c.err != "x") {
        EXPECT_TRUE(p.error().Message().starts_with(c.err)) << c.yaml << ": " << p.error().Message();
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::adapter::provider

#include "core/tunnel/statistic/manager.h"

namespace veltrane::adapter::provider {
namespace {

// A tracked connection that only records that it was closed.
class FakeTracker : public tunnel::statistic::Tracker {
 public:
  explicit FakeTracker(std::vector<std::string> providers)
      : info_(std::make_shared<tunnel::statistic::TrackerInfo>()) {
    info_->UUID = utils::NewUUIDV4();
    for (auto& p : providers) providerChain_.push_back(std::move(p));
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::error_code Close() override {
    closed = true;
    tunnel::statistic::DefaultManager().Leave(info_->UUID);
    return {};
  }
  std::string ID() const override { return info_->UUID.String(); }
  const tunnel::statistic::TrackerInfoPtr& Info() const override { return info_; }
  const constant::Chain& ProviderChains() const override { return providerChain_; }
  std::string RemoteDestination() const override { return {}; }
  bool closed = false;

 private:
  constant::Chain chain_, providerChain_;
  tunnel::statistic::TrackerInfoPtr info_;
};

TEST(ProxySetProvider, InitialClosesConnectionsOfTheSameName) {
  asio::io_context io;
  testing::TempDir dir;
  dir.Write("list.yaml", "proxies:\n  - {name: f1, type: direct}\n");
  auto& m = tunnel::statistic::DefaultManager();
  auto mine = std::make_shared<FakeTracker>(std::vector<std::string>{"other", "fp"});
  auto other = std::make_shared<FakeTracker>(std::vector<std::string>{"fp2"});
  auto none = std::make_shared<FakeTracker>(std::vector<std::string>{});
  for (auto& t : {mine, other, none}) m.Join(t);

  // A failed first load closes nothing.
  auto broken = NewProxySetProvider("fp", 0ns, {}, Parser(),
                                    std::make_shared<resource::FileVehicle>(dir.File("missing.yaml")), NoCheck(),
                                    io.get_executor());
  ASSERT_TRUE(broken);
  EXPECT_TRUE(testing::RunCo(io, (*broken)->Initial()));
  EXPECT_FALSE(mine->closed);
  (*broken)->Close();

  auto p = NewProxySetProvider("fp", 0ns, {}, Parser(), std::make_shared<resource::FileVehicle>(dir.File("list.yaml")),
                               NoCheck(), io.get_executor());
  ASSERT_TRUE(p);
  Error e = testing::RunCo(io, (*p)->Initial());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(mine->closed);
  EXPECT_FALSE(other->closed);
  EXPECT_FALSE(none->closed);
  m.Leave(other->Info()->UUID);
  m.Leave(none->Info()->UUID);
  (*p)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::provider
