// The resource commands through the dispatcher, with a sync link holding
// fixed texts and files written by the test (no network).
#include "app/config/settings.h"
#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/paths/paths.h"
#include "app/reload/test_support.h"
#include "app/resources/cache.h"
#include "app/resources/commands.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tamrix::resources {
namespace {

namespace fs = std::filesystem;

class FixedOrigin : public reload::PanelOrigin {
 public:
  explicit FixedOrigin(std::string o) : o_(std::move(o)) {}
  std::string PanelBaseUrl() override { return o_; }

 private:
  std::string o_;
};

struct Fixture {
  Fixture() {
    h.app().state().Manage(cache);
    work = *paths::WorkDir(h.app());
    fs::create_directories(work);
  }
  void Link(std::optional<std::string> merged, std::optional<std::string> raw = std::nullopt) {
    if (merged) sync->stored = {*merged};
    sync->raw = std::move(raw);
    h.app().state().Manage<reload::SyncLink>(sync);
  }
  void Settings(bool master, std::vector<std::string> disabled, std::vector<std::string> groups = {}) {
    auto s = std::make_shared<config::SettingsState>();
    s->doc.subscription_rules = {master, std::move(disabled)};
    s->doc.last_known_proxy_groups = std::move(groups);
    h.app().state().Manage(s);
  }
  void Write(const std::string& rel, std::string_view data) {
    fs::path p = fs::path(work) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // Sets the file's modification time to whole seconds since 1970.
  void Touch(const std::string& rel, int64_t secs) {
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work + "/" + rel).c_str(), ts, 0), 0);
  }
  boost::json::value Ok(std::string_view name, std::string_view args) {
    auto a = h.Call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.json;
    auto v = json::Read(a.json);
    return v ? *v : boost::json::value();
  }
  std::string Err(std::string_view name, std::string_view args) {
    auto a = h.Call(name, args);
    EXPECT_FALSE(a.ok) << a.json;
    auto v = json::Read(a.json);
    return v && v->is_string() ? std::string(v->as_string()) : a.json;
  }

  headless::Harness h;
  std::shared_ptr<ProviderCache> cache = std::make_shared<ProviderCache>();
  std::shared_ptr<reload::testing::FakeSync> sync = std::make_shared<reload::testing::FakeSync>();
  std::string work;
};

std::string Lines(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "DOMAIN,host" + std::to_string(i) + ".example\n";
  return s;
}

constexpr const char* kConfig =
    "rule-providers:\n"
    "  plain: {type: http, path: ./ruleset/plain.list}\n"
    "  yaml: {type: http, behavior: domain, path: ruleset/set.yaml, url: 'http://x/set.yaml', interval: 3600}\n"
    "  nopath: {type: http, url: 'http://x/a'}\n"
    "  missing: {path: ./ruleset/none.yaml}\n"
    "  binary: {path: bin.mrs}\n"
    "  empty: {path: empty.list}\n"
    "  up: {path: ../outside.list}\n"
    "  abs: {path: /etc/hostname}\n"
    "  linked: {path: link/x.list}\n"
    "  local: {type: file, path: local.yaml}\n"
    "proxy-groups:\n  - {name: Proxy}\n  - {name: ''}\n  - {type: select}\n  - {name: Auto}\n";

TEST(ReadProvider, NotFoundCases) {
  struct Case {
    std::optional<std::string> merged;
    const char* name;
  } cases[] = {
      {std::nullopt, "plain"},                                  // nothing merged yet
      {std::string(kConfig), "nopath"},                         // a url but no path
      {std::string(kConfig), "PLAIN"},                          // names compare exactly
      {std::string("rule-providers:\n  plain: {interval: word}\n"), "plain"},  // undecodable
      {std::string("mode: rule\n"), "plain"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Link(c.merged);
    EXPECT_EQ(f.Err("resources_read_provider", std::string(R"({"name":")") + c.name + "\"}"),
              std::string("internal: 未在订阅配置中找到规则集: ") + c.name);
  }
  Fixture none;  // no sync link at all
  EXPECT_EQ(none.Err("resources_read_provider", R"({"name":"x"})"), "internal: 未在订阅配置中找到规则集: x");
}

TEST(ReadProvider, WindowsOverAPlainSet) {
  Fixture f;
  f.Link(kConfig);
  f.Write("ruleset/plain.list", "# comment\n  # indented\n\n" + Lines(250));
  struct Case {
    const char* args;
    uint64_t total, matched, listed;
    bool truncated;
  } cases[] = {
      {R"({"name":"plain"})", 250, 250, 200, true},
      {R"({"name":"plain","query":null,"limit":null})", 250, 250, 200, true},
      {R"({"name":"plain","limit":0})", 250, 250, 0, true},
      {R"({"name":"plain","limit":5000})", 250, 250, 250, false},
      {R"({"name":"plain","query":"  "})", 250, 250, 200, true},
      {R"({"name":"plain","query":"HOST24","limit":3})", 250, 11, 3, true},
      {R"({"name":"plain","query":"host249"})", 250, 1, 1, false},
  };
  for (const auto& c : cases) {
    auto v = f.Ok("resources_read_provider", c.args).as_object();
    EXPECT_EQ(v.at("name"), "plain");
    EXPECT_EQ(v.at("available"), true) << c.args;
    EXPECT_EQ(v.at("total"), c.total) << c.args;
    EXPECT_EQ(v.at("matched"), c.matched) << c.args;
    EXPECT_EQ(v.at("rules").as_array().size(), c.listed) << c.args;
    EXPECT_EQ(v.at("truncated"), c.truncated) << c.args;
  }
  auto a = f.h.Call("resources_read_provider", R"({"name":"plain","query":"host0.example","limit":1})");
  ASSERT_TRUE(a.ok);
  struct stat st {};
  ASSERT_EQ(::stat((f.work + "/ruleset/plain.list").c_str(), &st), 0);
  std::string ms = std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(a.json, R"({"name":"plain","available":true,"total":250,"matched":1,"truncated":false,"rules":[)"
                    R"({"line":"DOMAIN,host0.example","index":0,"normalizedLine":"DOMAIN,host0.example"}],)"
                    R"("sizeBytes":)" + std::to_string(st.st_size) + R"(,"modifiedMs":)" + ms + "}");
}

TEST(ReadProvider, UnavailableAndDegenerateFiles) {
  Fixture f;
  f.Link(kConfig);
  f.Write("bin.mrs", std::string("\x28\xb5\x2f\xfd\xff\xfe", 6));
  f.Write("empty.list", "");
  f.Write("ruleset/set.yaml", "payload:\n  - DOMAIN,a.com\n  - 7\n  - !t DOMAIN,b.com\n");
  fs::create_directories(f.work + "/../outside-dir");
  f.Write("../outside.list", "DOMAIN,secret.example\n");
  fs::create_directory_symlink(fs::path(f.work).parent_path() / "outside-dir", f.work + "/link");
  std::ofstream(fs::path(f.work).parent_path() / "outside-dir/x.list") << "DOMAIN,secret.example\n";
  const std::string unavailable = R"(,"available":false,"total":0,"matched":0,"truncated":false,"rules":[],"sizeBytes":null,"modifiedMs":null})";
  for (const char* name : {"missing", "binary", "up", "abs", "linked"}) {
    auto a = f.h.Call("resources_read_provider", std::string(R"({"name":")") + name + "\"}");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, std::string(R"({"name":")") + name + "\"" + unavailable) << name;
  }
  auto empty = f.Ok("resources_read_provider", R"({"name":"empty"})").as_object();
  EXPECT_EQ(empty.at("available"), true);
  EXPECT_EQ(empty.at("total"), 0u);
  EXPECT_EQ(empty.at("sizeBytes"), 0u);
  auto y = f.Ok("resources_read_provider", R"({"name":"yaml"})").as_object();
  EXPECT_EQ(y.at("total"), 2u) << "a bare number is dropped";
  EXPECT_EQ(y.at("rules").as_array()[1].as_object().at("line"), "DOMAIN,b.com");
}

TEST(ReadProvider, ArgumentsAreChecked) {
  Fixture f;
  f.Link(kConfig);
  EXPECT_NE(f.Err("resources_read_provider", R"({})").find("name"), std::string::npos);
  EXPECT_NE(f.Err("resources_read_provider", R"({"name":"plain","limit":-1})").find("limit"), std::string::npos);
  EXPECT_NE(f.Err("resources_read_provider", R"({"name":"plain","limit":1.5})").find("limit"), std::string::npos);
  EXPECT_NE(f.Err("resources_read_provider", R"({"name":"plain","query":3})").find("query"), std::string::npos);
}

TEST(ReadProvider, CacheFollowsTheModificationTime) {
  Fixture f;
  f.Link(kConfig);
  f.Write("ruleset/plain.list", "DOMAIN,one.example\n");
  f.Touch("ruleset/plain.list", 1700000000);
  auto total = [&] { return f.Ok("resources_read_provider", R"({"name":"plain"})").as_object().at("total").to_number<uint64_t>(); };
  EXPECT_EQ(total(), 1u);
  // Another content with the same time keeps serving the stored list.
  f.Write("ruleset/plain.list", "DOMAIN,one.example\nDOMAIN,two.example\n");
  f.Touch("ruleset/plain.list", 1700000000);
  EXPECT_EQ(total(), 1u);
  f.Touch("ruleset/plain.list", 1700000001);
  EXPECT_EQ(total(), 2u);
  // Removing the entry (as a download does) makes the next read read again.
  f.Write("ruleset/plain.list", "DOMAIN,three.example\n");
  f.Touch("ruleset/plain.list", 1700000001);
  EXPECT_EQ(total(), 2u);
  f.cache->Remove("plain");
  EXPECT_EQ(total(), 1u);
  // Before 1970 the file has no time: unavailable, and nothing is stored.
  f.Touch("ruleset/plain.list", -10);
  EXPECT_EQ(f.Ok("resources_read_provider", R"({"name":"plain"})").as_object().at("available"), false);
}

TEST(ReadDefaultRules, Sources) {
  {
    Fixture f;  // no sync link, no settings, no origin
    auto a = f.h.Call("resources_read_default_rules", "{}");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.json, R"({"available":false,"total":0,"matched":0,"truncated":false,"rules":[],"lastSyncedMs":null,)"
                      R"("master":true,"disabledLines":[],"systemRules":[]})");
  }
  Fixture f;
  f.Link(std::nullopt, std::string("rules:\n  - DOMAIN,a.com,DIRECT\n  - 123\n  - domain-suffix,google.com,Proxy\n"));
  f.sync->last_synced_at_ms = 1700000000123;
  f.Settings(false, {"DOMAIN,a.com,DIRECT"});
  f.h.app().state().Manage<reload::PanelOrigin>(std::make_shared<FixedOrigin>("https://203.0.113.5:8443/panel"));
  auto v = f.Ok("resources_read_default_rules", R"({"query":"GOOGLE"})").as_object();
  EXPECT_EQ(v.at("available"), true);
  EXPECT_EQ(v.at("total"), 3u);
  EXPECT_EQ(v.at("matched"), 1u);
  EXPECT_EQ(boost::json::serialize(v.at("rules")),
            R"([{"line":"domain-suffix,google.com,Proxy","index":2,"normalizedLine":"DOMAIN-SUFFIX,google.com,Proxy"}])");
  EXPECT_EQ(v.at("lastSyncedMs"), 1700000000123);
  EXPECT_EQ(v.at("master"), false);
  EXPECT_EQ(boost::json::serialize(v.at("disabledLines")), R"(["DOMAIN,a.com,DIRECT"])");
  EXPECT_EQ(boost::json::serialize(v.at("systemRules")), R"(["IP-CIDR,203.0.113.5/32,DIRECT,no-resolve"])");
  auto all = f.Ok("resources_read_default_rules", "{}").as_object();
  EXPECT_EQ(all.at("rules").as_array()[1].as_object().at("line"), "123");
  EXPECT_EQ(all.at("rules").as_array()[0].as_object().at("line"), "DOMAIN,a.com,DIRECT") << "disabled lines stay listed";
}

TEST(ReadDefaultRules, UndecodableTextWarnsEachCall) {
  Fixture f;
  f.Link(std::nullopt, std::string("rules: [\n"));
  for (int i = 0; i < 2; ++i) {
    auto v = f.Ok("resources_read_default_rules", "{}").as_object();
    EXPECT_EQ(v.at("available"), true);
    EXPECT_EQ(v.at("total"), 0u);
  }
  EXPECT_EQ(f.h.logs->WithMessage("yaml parse failed; treating as no inline rules").size(), 2u);
  Fixture quiet;
  quiet.Link(std::nullopt, std::string("proxies: []\n"));
  EXPECT_EQ(quiet.Ok("resources_read_default_rules", "{}").as_object().at("available"), true);
  EXPECT_TRUE(quiet.h.logs->WithMessage("yaml parse failed; treating as no inline rules").empty());
}

TEST(Inventory, FreshWorkDirectoryAndFallback) {
  Fixture f;
  f.Settings(true, {}, {"Saved1", "Saved2"});
  auto a = f.h.Call("resources_inventory", "{}");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json,
            R"({"geo":[{"name":"geoip.orbisdb","desc":"GeoIP — IP 归属地数据库（OrbisDB 格式）","exists":false,"sizeBytes":null,"modifiedMs":null},)"
            R"({"name":"ASN.mmdb","desc":"ASN — IP 自治系统号（MaxMind 格式）","exists":false,"sizeBytes":null,"modifiedMs":null},)"
            R"({"name":"geosite.dat","desc":"GeoSite — 域名分类（V2Ray .dat 格式，无 mmdb 替代）","exists":false,"sizeBytes":null,"modifiedMs":null}],)"
            R"("providers":[],"proxyGroups":["Saved1","Saved2"]})");
}

TEST(Inventory, ProvidersAndGroupsFromTheConfiguration) {
  Fixture f;
  f.Settings(true, {}, {"Saved"});
  f.Link(kConfig);
  f.Write("ruleset/set.yaml", "payload:\n  - a\n  - b\n  - 3\n");
  f.Write("ruleset/plain.list", "DOMAIN,a\n");
  f.Write("local.yaml", "payload: []\n");
  f.Write("geosite.dat", "12345");
  f.Touch("geosite.dat", -100);
  auto inv = f.Ok("resources_inventory", "{}").as_object();
  auto geo = inv.at("geo").as_array();
  EXPECT_EQ(geo[2].as_object().at("exists"), true);
  EXPECT_EQ(geo[2].as_object().at("sizeBytes"), 5u);
  EXPECT_TRUE(geo[2].as_object().at("modifiedMs").is_null()) << "before 1970";
  EXPECT_EQ(boost::json::serialize(inv.at("proxyGroups")), R"(["Proxy","Auto"])");
  std::vector<std::string> names;
  for (const auto& p : inv.at("providers").as_array()) names.emplace_back(p.as_object().at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"abs", "binary", "empty", "linked", "local", "missing", "nopath", "plain",
                                             "up", "yaml"}));
  auto at = [&](const char* n) {
    for (const auto& p : inv.at("providers").as_array()) {
      if (p.as_object().at("name") == n) return p.as_object();
    }
    return boost::json::object();
  };
  EXPECT_EQ(boost::json::serialize(at("yaml")),
            R"({"name":"yaml","kind":"http","behavior":"domain","url":"http://x/set.yaml","path":"ruleset/set.yaml",)"
            R"("intervalSecs":3600,"sizeBytes":27,"modifiedMs":)" +
                boost::json::serialize(at("yaml").at("modifiedMs")) + R"(,"rulesCount":3})");
  EXPECT_EQ(at("plain").at("path"), "./ruleset/plain.list") << "shown as configured";
  EXPECT_EQ(at("plain").at("sizeBytes"), 9u);
  EXPECT_TRUE(at("plain").at("rulesCount").is_null()) << "plain text is not counted";
  EXPECT_EQ(at("local").at("kind"), "file");
  EXPECT_EQ(at("local").at("rulesCount"), 0u);
  EXPECT_EQ(at("missing").at("kind"), "http");
  EXPECT_TRUE(at("abs").at("sizeBytes").is_null()) << "outside the work directory";
}

TEST(Inventory, UndecodableConfigurationKeepsGeodata) {
  Fixture f;
  f.Link(std::string("rule-providers: {}\nrule-providers: {}\n"));
  auto inv = f.Ok("resources_inventory", "{}").as_object();
  EXPECT_EQ(inv.at("geo").as_array().size(), 3u);
  EXPECT_TRUE(inv.at("providers").as_array().empty());
  EXPECT_EQ(f.h.logs->WithMessage("yaml parse failed; treating as empty inventory blocks").size(), 1u);
}

TEST(UpdateProviders, NothingToFetch) {
  {
    Fixture f;  // nothing merged: an empty report
    f.Settings(true, {}, {"Saved"});
    auto a = f.h.Call("resources_update_providers", "{}");
    ASSERT_TRUE(a.ok) << a.json;
    auto v = json::Read(a.json)->as_object();
    EXPECT_TRUE(v.at("failures").as_array().empty());
    EXPECT_EQ(v.at("inventory").as_object().at("geo").as_array().size(), 3u);
    EXPECT_TRUE(v.at("inventory").as_object().at("proxyGroups").as_array().empty()) << "no fallback here";
    EXPECT_EQ(f.Err("resources_update_providers", R"({"name":"x"})"), "internal: 未在订阅配置中找到规则集: x");
    EXPECT_EQ(f.Err("resources_update_providers", R"({"name":""})"), "internal: 未在订阅配置中找到规则集: ");
  }
  Fixture f;
  f.Link(std::string("rule-providers:\n  a: {type: file, url: 'http://127.0.0.1:1/a', path: a.yaml}\n"));
  auto all = f.Ok("resources_update_providers", "{}").as_object();
  EXPECT_TRUE(all.at("failures").as_array().empty());
  auto named = f.Ok("resources_update_providers", R"({"name":"a"})").as_object();
  EXPECT_EQ(boost::json::serialize(named.at("failures")),
            R"([{"name":"a","message":"internal: file 类型规则集由订阅配置直接提供，不支持远程更新"}])");
  EXPECT_TRUE(f.h.events->Events().empty());
}

TEST(UpdateProviders, EntryChecksBeforeAnyRequest) {
  Fixture f;
  f.Link(std::string("rule-providers:\n"
                     "  nourl: {path: a.yaml}\n"
                     "  nopath: {url: 'http://127.0.0.1:1/a'}\n"
                     "  climb: {url: 'http://127.0.0.1:1/a', path: ../../x.yaml}\n"
                     "  linked: {url: 'http://127.0.0.1:1/a', path: ./link/x.yaml}\n"
                     "  bad: {interval: 1}\n"));
  fs::create_directories(f.h.root() + "/elsewhere");
  fs::create_directory_symlink(f.h.root() + "/elsewhere", f.work + "/link");
  auto v = f.Ok("resources_update_providers", "{}").as_object();
  std::map<std::string, std::string> got;
  for (const auto& e : v.at("failures").as_array()) {
    got[std::string(e.as_object().at("name").as_string())] = std::string(e.as_object().at("message").as_string());
  }
  EXPECT_EQ(got["nourl"], "internal: nourl: 缺少 url 字段");
  EXPECT_EQ(got["nopath"], "internal: nopath: 缺少 path 字段");
  EXPECT_EQ(got["bad"], "internal: bad: 缺少 url 字段");
  EXPECT_EQ(got["climb"], "internal: climb: path outside the work directory: ../../x.yaml");
  EXPECT_EQ(got["linked"], "internal: linked: path outside the work directory: ./link/x.yaml");
  EXPECT_FALSE(fs::exists(f.h.root() + "/elsewhere/x.yaml.download"));
  EXPECT_EQ(f.h.logs->WithMessage("provider download failed").size(), 5u);
  EXPECT_TRUE(f.h.events->Events().empty());
}

TEST(UpdateGeo, UnknownNamesFailWithoutRequest) {
  Fixture f;
  ::setenv("VELTRANE_GEO_BASE_URL", "http://127.0.0.1:1", 1);
  for (const char* name : {"GeoLite2-ASN.mmdb", "GEOSITE.DAT", ""}) {
    auto v = f.Ok("resources_update_geo", std::string(R"({"name":")") + name + "\"}").as_object();
    EXPECT_EQ(boost::json::serialize(v.at("failures")),
              std::string(R"([{"name":")") + name + R"(","message":"internal: unknown geo file: )" + name + "\"}]");
    EXPECT_EQ(v.at("inventory").as_object().at("geo").as_array().size(), 3u);
  }
  EXPECT_TRUE(f.h.events->Events().empty());
  ::unsetenv("VELTRANE_GEO_BASE_URL");
}

TEST(GeoBaseUrl, TrailingSlashes) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {"http://h/geo//", "http://h/geo"},
      {"http://h/geo", "http://h/geo"},
      {"/", GeoBaseUrl()},
      {"", GeoBaseUrl()},
  };
  ::unsetenv("VELTRANE_GEO_BASE_URL");
  std::string builtin = GeoBaseUrl();
  EXPECT_EQ(builtin.rfind("https://", 0), 0u);
  for (const auto& c : cases) {
    ::setenv("VELTRANE_GEO_BASE_URL", c.env, 1);
    EXPECT_EQ(GeoBaseUrl(), c.want == "" ? builtin : c.want) << c.env;
  }
  ::unsetenv("VELTRANE_GEO_BASE_URL");
}

}  // namespace
}  // namespace tamrix::resources
