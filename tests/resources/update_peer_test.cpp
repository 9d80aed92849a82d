// The provider and geodata updates against nginx on loopback (plain and
// TLS with a CA made per run) and the python3 origin for late failures.
#include "app/http/client.h"
#include "app/reload/test_support.h"
#include "app/resources/cache.h"
#include "nginx.h"
#include "support.h"

#include "core/component/geodata/fixture/fixture.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <filesystem>
#include <map>

namespace tamrix::testing {
namespace {

namespace fs = std::filesystem;

namespace geo = veltrane::geodata;

// Geodata the engine loads: a GeoSite list (checked by its "cn" list) and
// MaxMind databases.
std::string Sites(std::string_view domain = "example.cn") {
  geo::router::GeoSiteList l;
  l.entry.push_back({"cn", {geo::fixture::Dom(geo::router::Domain::Domain_, std::string(domain))}});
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

struct UpdateApp : ResourceApp {
  UpdateApp() {
    h.app().state().Manage(cache);
    h.app().state().Manage<reload::SyncLink>(sync);
    // The engine of this tree checks geodata downloads.
    fs::create_directories(h.ResourceDir());
    std::string link = h.ResourceDir() + "/veltrane-core";
    ::unlink(link.c_str());
    EXPECT_EQ(::symlink(VELTRANE_ENGINE_BINARY, link.c_str()), 0);
  }
  void Merged(std::string text) {
    std::lock_guard lk(sync->mu);
    sync->stored = {std::move(text)};
  }
  boost::json::object Report(std::string_view command, std::string_view args) {
    auto a = h.Call(command, args);
    EXPECT_TRUE(a.ok) << a.json;
    auto v = json::Read(a.json);
    return v && v->is_object() ? v->as_object() : boost::json::object();
  }
  std::vector<std::string> FailureNames(const boost::json::object& r) {
    std::vector<std::string> out;
    for (const auto& f : r.at("failures").as_array()) out.emplace_back(f.as_object().at("name").as_string());
    return out;
  }
  std::shared_ptr<resources::ProviderCache> cache = std::make_shared<resources::ProviderCache>();
  std::shared_ptr<reload::testing::FakeSync> sync = std::make_shared<reload::testing::FakeSync>();
};

std::string RuleSet(int i, size_t lines) {
  std::string s = "payload:\n";
  for (size_t k = 0; s.size() < lines * 30; ++k) s += "  - DOMAIN-SUFFIX,p" + std::to_string(i) + "-" + std::to_string(k) + ".example\n";
  return s;
}

TEST(ProviderUpdate, TenDownloadsAtMostEightAtOnce) {
  Nginx nginx("16k");
  UpdateApp app;
  std::string config = "rule-providers:\n";
  for (int i = 0; i < 10; ++i) {
    std::string n = "p" + std::to_string(i);
    // nginx sends a second's worth at once, then 16 KB/s: about a second each.
    WriteFile(nginx.www() + "/" + n + ".yaml", RuleSet(i, 1100));
    config += "  " + n + ": {type: http, behavior: domain, url: '" + nginx.Url("/slow/" + n + ".yaml") +
              "', path: ./ruleset/" + n + ".yaml, interval: 86400}\n";
  }
  config += "  local: {type: file, url: '" + nginx.Url("/slow/p0.yaml") + "', path: ./local.yaml}\n";
  app.Merged(config);
  auto list = [](std::string s) { return std::make_shared<const std::vector<std::string>>(1, std::move(s)); };
  app.cache->Store("p3", list("stale"), 1);
  app.cache->Store("local", list("kept"), 1);

  auto r = app.Report("resources_update_providers", "{}");
  EXPECT_TRUE(r.at("failures").as_array().empty()) << boost::json::serialize(r.at("failures"));
  for (int i = 0; i < 10; ++i) {
    std::string n = "p" + std::to_string(i);
    EXPECT_EQ(ReadFile(app.work + "/ruleset/" + n + ".yaml"), ReadFile(nginx.www() + "/" + n + ".yaml")) << n;
  }
  EXPECT_FALSE(fs::exists(app.work + "/local.yaml")) << "the file provider is not fetched";
  EXPECT_EQ(app.cache->Lookup("p3", 1), nullptr);
  EXPECT_NE(app.cache->Lookup("local", 1), nullptr);

  auto log = nginx.Log();
  ASSERT_EQ(log.size(), 10u);
  size_t overlap = Nginx::MaxOverlap(log);
  EXPECT_LE(overlap, 8u);
  EXPECT_GE(overlap, 2u) << "the downloads ran in parallel";

  auto inv = r.at("inventory").as_object();
  ASSERT_EQ(inv.at("providers").as_array().size(), 11u);
  auto p0 = inv.at("providers").as_array()[1].as_object();  // "local" sorts first
  EXPECT_EQ(p0.at("name"), "p0");
  EXPECT_EQ(p0.at("sizeBytes"), fs::file_size(nginx.www() + "/p0.yaml"));
  EXPECT_TRUE(p0.at("rulesCount").is_number());

  std::map<std::string, std::vector<std::string>> progress;
  for (const auto& e : app.h.events->Events()) {
    if (e.name != "resources:provider-progress") continue;
    auto o = json::Read(e.payload)->as_object();
    progress[std::string(o.at("name").as_string())].push_back(e.payload);
  }
  EXPECT_EQ(progress.size(), 10u);
  std::string size0 = std::to_string(fs::file_size(nginx.www() + "/p0.yaml"));
  ASSERT_FALSE(progress["p0"].empty());
  EXPECT_EQ(progress["p0"].front(), R"({"downloaded":0,"name":"p0","total":)" + size0 + "}");
  EXPECT_EQ(progress["p0"].back(), R"({"downloaded":)" + size0 + R"(,"name":"p0","total":)" + size0 + "}");

  auto named = app.Report("resources_update_providers", R"({"name":"local"})");
  EXPECT_EQ(boost::json::serialize(named.at("failures")),
            R"([{"name":"local","message":"internal: file 类型规则集由订阅配置直接提供，不支持远程更新"}])");
  EXPECT_EQ(nginx.Log().size(), 10u) << "nothing fetched for the file provider";
}

TEST(ProviderUpdate, FailuresInCompletionOrder) {
  Origin origin;
  UpdateApp app;
  app.Merged("rule-providers:\n"
             "  a: {url: '" + origin.Url("/late/900/500") + "', path: a.yaml}\n"
             "  m: {url: '" + origin.Url("/late/400/404") + "', path: m.yaml}\n"
             "  z: {url: '" + origin.Url("/status/404") + "', path: z.yaml}\n");
  WriteFile(app.work + "/a.yaml", "old");
  app.cache->Store("a", std::make_shared<const std::vector<std::string>>(1, "kept"), 7);
  auto r = app.Report("resources_update_providers", "{}");
  EXPECT_EQ(app.FailureNames(r), (std::vector<std::string>{"z", "m", "a"}));
  EXPECT_EQ(r.at("failures").as_array()[0].as_object().at("message").as_string(),
            "internal: GET " + origin.Url("/status/404") + ": HTTP 404 Not Found");
  EXPECT_EQ(ReadFile(app.work + "/a.yaml"), "old");
  EXPECT_NE(app.cache->Lookup("a", 7), nullptr) << "a failed provider keeps its entry";
  EXPECT_EQ(app.h.logs->WithMessage("provider download failed").size(), 3u);
}

TEST(ProviderUpdate, TlsWithTheRunsCa) {
  Nginx nginx;
  UpdateApp app;
  WriteFile(nginx.www() + "/t.yaml", "payload:\n  - DOMAIN,tls.example\n");
  app.Merged("rule-providers:\n  t: {url: '" + nginx.TlsUrl("/t.yaml") + "', path: t.yaml}\n");
  http::SetTestCaFile("");
  auto untrusted = app.Report("resources_update_providers", R"({"name":"t"})");
  ASSERT_EQ(untrusted.at("failures").as_array().size(), 1u);
  std::string msg(untrusted.at("failures").as_array()[0].as_object().at("message").as_string());
  EXPECT_EQ(msg.rfind("internal: GET " + nginx.TlsUrl("/t.yaml") + ": ", 0), 0u) << msg;
  EXPECT_FALSE(fs::exists(app.work + "/t.yaml"));

  http::SetTestCaFile(nginx.ca());
  auto trusted = app.Report("resources_update_providers", R"({"name":"t"})");
  http::SetTestCaFile("");
  EXPECT_TRUE(trusted.at("failures").as_array().empty()) << boost::json::serialize(trusted);
  EXPECT_EQ(ReadFile(app.work + "/t.yaml"), ReadFile(nginx.www() + "/t.yaml"));
  auto read = app.h.Call("resources_read_provider", R"({"name":"t"})");
  EXPECT_NE(read.json.find(R"("total":1)"), std::string::npos) << read.json;
}

TEST(GeoUpdate, ThreeFilesInOrderUnderTheirRemoteNames) {
  Nginx nginx("64k");
  UpdateApp app;
  fs::create_directories(nginx.www() + "/geo");
  const std::string country = Mmdb("GeoLite2-Country"), asn = Mmdb("GeoLite2-ASN");
  WriteFile(nginx.www() + "/geo/geoip.orbisdb", country);
  WriteFile(nginx.www() + "/geo/GeoLite2-ASN.mmdb", asn);
  WriteFile(nginx.www() + "/geo/geosite.dat", Sites());
  WriteFile(app.work + "/geosite.dat", "old");
  ::setenv("VELTRANE_GEO_BASE_URL", nginx.Url("/slow/geo//").c_str(), 1);
  auto r = app.Report("resources_update_geo", "{}");
  ::unsetenv("VELTRANE_GEO_BASE_URL");
  EXPECT_TRUE(r.at("failures").as_array().empty()) << boost::json::serialize(r);
  EXPECT_EQ(ReadFile(app.work + "/geoip.orbisdb"), country);
  EXPECT_EQ(ReadFile(app.work + "/ASN.mmdb"), asn);
  EXPECT_EQ(ReadFile(app.work + "/geosite.dat"), Sites());
  EXPECT_FALSE(fs::exists(app.work + "/GeoLite2-ASN.mmdb"));
  auto log = nginx.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].uri, "/slow/geo/geoip.orbisdb");
  EXPECT_EQ(log[1].uri, "/slow/geo/GeoLite2-ASN.mmdb");
  EXPECT_EQ(log[2].uri, "/slow/geo/geosite.dat");
  EXPECT_EQ(Nginx::MaxOverlap(log), 1u) << "one file after another";
  for (const auto& g : r.at("inventory").as_object().at("geo").as_array()) EXPECT_EQ(g.as_object().at("exists"), true);

  std::vector<std::string> order;
  for (const auto& e : app.h.events->Events()) {
    if (e.name != "resources:geo-progress") continue;
    std::string n(json::Read(e.payload)->as_object().at("name").as_string());
    if (order.empty() || order.back() != n) order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"geoip.orbisdb", "ASN.mmdb", "geosite.dat"}));

  // One file by its local name; a failure keeps the old file.
  WriteFile(nginx.www() + "/geo/geosite.dat", Sites("example.org"));
  ::setenv("VELTRANE_GEO_BASE_URL", nginx.Url("/slow/geo").c_str(), 1);
  auto one = app.Report("resources_update_geo", R"({"name":"geosite.dat"})");
  fs::remove(nginx.www() + "/geo/geosite.dat");
  auto gone = app.Report("resources_update_geo", R"({"name":"geosite.dat"})");
  ::unsetenv("VELTRANE_GEO_BASE_URL");
  EXPECT_TRUE(one.at("failures").as_array().empty()) << boost::json::serialize(one);
  EXPECT_EQ(boost::json::serialize(gone.at("failures")),
            R"([{"name":"geosite.dat","message":"internal: GET )" + nginx.Url("/slow/geo/geosite.dat") +
                R"(: HTTP 404 Not Found"}])");
  EXPECT_EQ(ReadFile(app.work + "/geosite.dat"), Sites("example.org"));
  EXPECT_EQ(app.h.logs->WithMessage("geo download failed").size(), 1u);
}

// What came down is checked by the engine before it replaces anything: a
// file it cannot load leaves the installed one as it was.
TEST(GeoUpdate, AFileTheEngineCannotLoadNeverReplacesTheOldOne) {
  Nginx nginx("64k");
  UpdateApp app;
  fs::create_directories(nginx.www() + "/geo");
  std::string noise;
  for (int i = 0; i < 50000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  const std::string good_country = Mmdb("GeoLite2-Country"), good_asn = Mmdb("GeoLite2-ASN"), good_sites = Sites();
  struct Case {
    const char* local;
    const char* remote;
    std::string body;
    std::string installed;
    const char* label;
  } cases[] = {
      {"geoip.orbisdb", "geoip.orbisdb", noise, good_country, "a GeoIP database"},
      {"ASN.mmdb", "GeoLite2-ASN.mmdb", noise, good_asn, "an ASN database"},
      {"geosite.dat", "geosite.dat", noise, good_sites, "a GeoSite list"},
      // A MaxMind database is not a GeoSite list, nor the other way round.
      {"geosite.dat", "geosite.dat", good_country, good_sites, "a GeoSite list"},
      {"ASN.mmdb", "GeoLite2-ASN.mmdb", good_sites, good_asn, "an ASN database"},
      // Cut short: the head of a good database.
      {"geoip.orbisdb", "geoip.orbisdb", good_country.substr(0, good_country.size() / 2), good_country,
       "a GeoIP database"},
  };
  ::setenv("VELTRANE_GEO_BASE_URL", nginx.Url("/geo").c_str(), 1);
  for (const auto& c : cases) {
    WriteFile(app.work + "/" + c.local, c.installed);
    WriteFile(nginx.www() + "/geo/" + c.remote, c.body);
    auto r = app.Report("resources_update_geo", std::string(R"({"name":")") + c.local + "\"}");
    ASSERT_EQ(r.at("failures").as_array().size(), 1u) << c.local << ": " << boost::json::serialize(r);
    const auto& f = r.at("failures").as_array()[0].as_object();
    EXPECT_EQ(f.at("name"), c.local);
    std::string message(f.at("message").as_string());
    const std::string head = std::string("internal: the downloaded file is not ") + c.label + " the engine can load (";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    const std::string tail = "); the previous file is kept";
    ASSERT_GT(message.size(), head.size() + tail.size()) << "the engine's reason is named: " << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    EXPECT_EQ(ReadFile(app.work + "/" + c.local), c.installed) << c.local;
    EXPECT_FALSE(fs::exists(app.work + "/" + c.local + ".download"));
  }
  ::unsetenv("VELTRANE_GEO_BASE_URL");
}

}  // namespace
}  // namespace tamrix::testing
