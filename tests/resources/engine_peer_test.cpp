// Downloaded resources in use by the real engine of this tree: geodata made
// by the geodata test writers and a rule set, served by nginx under their
// remote names, fetched by the update commands, then loaded by veltrane-core
// under the supervisor and applied to curl through its mixed port. The
// last download goes through the engine itself, named by http_proxy.
#include "app/kernel/test_fixture.h"
#include "app/kernel_api/client.h"
#include "app/reload/test_support.h"
#include "app/resources/cache.h"
#include "core/component/geodata/fixture/fixture.h"
#include "nginx.h"
#include "support.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>

namespace tamrix::testing {
namespace {

using kernel::testing::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace geo = veltrane::geodata;

std::string Sites() {
  geo::router::GeoSiteList l;
  // The engine checks a GeoSite file by its "cn" list.
  l.entry.push_back({"cn", {geo::fixture::Dom(geo::router::Domain::Domain_, "example.cn")}});
  l.entry.push_back({"blocked", {geo::fixture::Dom(geo::router::Domain::Domain_, "geo.test")}});
  return geo::fixture::Encode(l);
}

std::string Mmdb(const char* type) {
  geo::fixture::MmdbWriter w(type);
  if (std::string_view(type) == "GeoLite2-ASN") {
    w.Insert("192.0.2.0/24", geo::fixture::GeoLite2ASN(64500, "Example Net"));
  } else {
    w.Insert("192.0.2.0/24", geo::fixture::CountryRecord("ZZ"));
  }
  return w.Bytes();
}

class EngineResources : public kernel::testing::EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    UseEngine(VELTRANE_ENGINE_BINARY);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    h.app().state().Manage<sysproxy::ProxyStore>(std::make_shared<NoProxyStore>());
    h.app().state().Manage(std::make_shared<resources::ProviderCache>());
    h.app().state().Manage<reload::SyncLink>(sync);

    fs::create_directories(nginx.www() + "/geo");
    WriteFile(nginx.www() + "/geo/geoip.orbisdb", Mmdb("GeoLite2-Country"));
    WriteFile(nginx.www() + "/geo/GeoLite2-ASN.mmdb", Mmdb("GeoLite2-ASN"));
    WriteFile(nginx.www() + "/geo/geosite.dat", Sites());
    WriteFile(nginx.www() + "/rs.yaml", "payload:\n  - DOMAIN-SUFFIX,rs.test\n  - DOMAIN,exact.test\n"
                                        "  - DOMAIN-KEYWORD,keyword-nowhere\n");
    WriteFile(nginx.www() + "/ok.txt", "allowed\n");
    mixed = FreePort();
    // Every name the test uses points at nginx, so only a rule stops a fetch.
    config = "mixed-port: " + std::to_string(mixed) + "\nmode: rule\nlog-level: info\n" +
             "geo-auto-update: false\ngeox-url:\n  geosite: " + nginx.Url("/geo/geosite.dat") +
             "\n  mmdb: " + nginx.Url("/geo/geoip.orbisdb") + "\n  asn: " + nginx.Url("/geo/GeoLite2-ASN.mmdb") +
             "\nhosts:\n  www.rs.test: 127.0.0.1\n  www.geo.test: 127.0.0.1\n  allowed.test: 127.0.0.1\n"
             "rule-providers:\n  rs: {type: http, behavior: classical, url: '" + nginx.Url("/rs.yaml") +
             "', path: ./ruleset/rs.yaml, interval: 86400}\n"
             "rules:\n  - RULE-SET,rs,REJECT\n  - GEOSITE,blocked,REJECT\n  - MATCH,DIRECT\n";
    std::ofstream(work + "/subscribe.yaml") << config;
    std::lock_guard lk(sync->mu);
    sync->stored = {config};
  }
  void TearDown() override {
    ::unsetenv("http_proxy");
    ::unsetenv("VELTRANE_GEO_BASE_URL");
    EngineFixture::TearDown();
  }

  boost::json::object Report(std::string_view command, std::string_view args = "{}") {
    auto a = h.Call(command, args);
    EXPECT_TRUE(a.ok) << a.json;
    auto v = json::Read(a.json);
    return v && v->is_object() ? v->as_object() : boost::json::object();
  }
  // curl through the engine's mixed port as an HTTP proxy; its body, or
  // "failed" when the transfer failed.
  std::string Curl(const std::string& host) {
    auto run = [](process::Command c) -> asio::awaitable<std::string> {
      auto r = co_await process::RunOutput(c, 20s);
      if (!r || !r->status.Success()) co_return "failed";
      co_return r->out;
    };
    process::Command cmd;
    cmd.argv = {"curl", "-sS", "--fail", "--max-time", "10", "--noproxy", "", "-x",
                "http://127.0.0.1:" + std::to_string(mixed), "http://" + host + ":" + nginx.Port() + "/ok.txt"};
    return Run(run(cmd));
  }
  std::string EngineGet(const std::string& path) {
    auto get = [](kernel_api::ControlPipe pipe, std::string path) -> asio::awaitable<std::string> {
      auto req = kernel_api::NewControllerRequest(path);
      auto r = co_await kernel_api::ControllerCall(pipe, *req);
      co_return r ? r->body : std::string();
    };
    return Run(get(kernel_api::ControlPipe::ForApp(h.app()), path));
  }
  std::string EngineLog() {
    std::string out;
    for (const auto& r : h.logs->Records()) {
      if (r.target == "kernel") out += "\n" + r.message;
    }
    return out;
  }
  // The engine's log lines (forwarded under the target "kernel") holding text.
  size_t EngineLogged(std::string_view text) {
    size_t n = 0;
    for (const auto& r : h.logs->Records()) n += r.target == "kernel" && r.message.find(text) != std::string::npos;
    return n;
  }

  Nginx nginx;
  int mixed = 0;
  std::string config;
  std::shared_ptr<reload::testing::FakeSync> sync = std::make_shared<reload::testing::FakeSync>();
};

TEST_F(EngineResources, DownloadedFilesRouteTheEnginesTraffic) {
  ::setenv("VELTRANE_GEO_BASE_URL", nginx.Url("/geo").c_str(), 1);
  auto geo_report = Report("resources_update_geo");
  EXPECT_TRUE(geo_report.at("failures").as_array().empty()) << boost::json::serialize(geo_report);
  auto rules_report = Report("resources_update_providers");
  EXPECT_TRUE(rules_report.at("failures").as_array().empty()) << boost::json::serialize(rules_report);
  EXPECT_EQ(ReadFile(work + "/ASN.mmdb"), ReadFile(nginx.www() + "/geo/GeoLite2-ASN.mmdb"));
  EXPECT_EQ(ReadFile(work + "/geosite.dat"), Sites());
  EXPECT_EQ(ReadFile(work + "/ruleset/rs.yaml"), ReadFile(nginx.www() + "/rs.yaml"));
  size_t fetched = nginx.Log().size();
  ASSERT_EQ(fetched, 4u);

  ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(kernel::StateKind::Running, 60s)) << Status().Debug() << EngineLog();
  ASSERT_TRUE(WaitUntil([&] { return Connects(mixed); }));
  EXPECT_EQ(nginx.Log().size(), fetched) << "the engine found every file in place";

  // The engine routes once its providers are in place; the first fetch
  // that passes shows it.
  ASSERT_TRUE(WaitUntil([&] { return Curl("allowed.test") == "allowed\n"; }, 20s)) << EngineLog();
  fetched = nginx.Log().size();
  EXPECT_EQ(Curl("www.rs.test"), "failed");
  EXPECT_EQ(Curl("exact.test"), "failed");
  EXPECT_EQ(Curl("www.geo.test"), "failed");
  EXPECT_EQ(nginx.Log().size(), fetched) << "no refused fetch reached nginx";
  // The engine's lines reach the application's log through a pipe, after
  // curl has its answer.
  EXPECT_TRUE(WaitUntil([&] { return EngineLogged("match RuleSet(rs) using REJECT") >= 2; }, 10s)) << EngineLog();
  EXPECT_TRUE(WaitUntil([&] { return EngineLogged("match GeoSite(blocked) using REJECT") >= 1; }, 10s)) << EngineLog();

  // The inventory counts what the engine loaded.
  auto inv = Report("resources_inventory");
  std::optional<boost::json::value> counted;
  for (const auto& p : inv.at("providers").as_array()) {
    if (p.at("name") == "rs") counted = p.at("rulesCount");
  }
  ASSERT_TRUE(counted);
  auto engine = json::Read(EngineGet("/providers/rules"));
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(*counted, engine->at("providers").at("rs").at("ruleCount"));
  EXPECT_EQ(*counted, 3);

  // With http_proxy naming the engine's mixed port, the download is one of
  // the engine's connections.
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(mixed)).c_str(), 1);
  std::string to_nginx = "--> 127.0.0.1:" + nginx.Port();
  size_t before = EngineLogged(to_nginx);
  auto via = Report("resources_update_providers", R"({"name":"rs"})");
  ::unsetenv("http_proxy");
  EXPECT_TRUE(via.at("failures").as_array().empty()) << boost::json::serialize(via);
  EXPECT_TRUE(WaitUntil([&] { return EngineLogged(to_nginx) > before; }, 5s)) << "no engine connection to nginx";
  EXPECT_EQ(nginx.Log().size(), fetched + 1);
}

}  // namespace
}  // namespace tamrix::testing
