// The flat view, the selection, the connections commands, the delay tests
// and the statistics against the real engine of this tree under the
// supervisor, with real members: microsocks (ms1), tinyproxy (tp1), a
// closed port (dead1) and a socat that accepts and never answers (hang1);
// nginx-light is the origin (origin.test through the engine's hosts) and
// the groups' test URL.
#include "app/config/settings.h"
#include "app/json/reader.h"
#include "app/kernel/test_fixture.h"
#include "app/reload/test_support.h"
#include "app/stats/manager.h"
#include "app/stats/model/test_support.h"
#include "tests/app_proxies/peers.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace tamrix::kernel {
namespace {

using namespace testing;
using peers::Proc;

using stats::model::testing::Sqlite3;

class ProxiesEngine : public EngineFixture {
 public:
  void SetUp() override {
    EngineFixture::SetUp();
    UseEngine(VELTRANE_ENGINE_BINARY);
    dir = h.root() + "/peers";
    std::filesystem::create_directories(dir + "/www");
    // nginx-light: the test URL and a 4 MB file.
    std::ofstream(dir + "/www/big", std::ios::binary) << std::string(4 << 20, 'x');
    std::ofstream(dir + "/www/1m", std::ios::binary) << std::string(1 << 20, 'x');
    ng_port = peers::FreePort();
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "daemon off; master_process off; pid {0}/nginx.pid; error_log stderr;\n"
        "events {{}}\n"
        "http {{ access_log off; client_body_temp_path {0}/t; proxy_temp_path {0}/t; fastcgi_temp_path {0}/t;\n"
        "  uwsgi_temp_path {0}/t; scgi_temp_path {0}/t;\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}/www; location = /generate_204 {{ return 204; }}\n"
        // Paced by the origin, so a cut connection leaves little in the client's buffers.
        "    location = /slow {{ alias {0}/www/big; limit_rate 50k; }}\n"
        // A steady download: its last bytes come right before it closes.
        "    location = /steady {{ alias {0}/www/big; limit_rate 1m; }} }} }}\n",
        dir, ng_port);
    nginx = std::make_unique<Proc>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf",
                                                            "-e", "stderr"},
                                   dir + "/nginx.out");
    ms_port = peers::FreePort();
    ms = std::make_unique<Proc>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms_port)},
                                dir + "/ms.out");
    tp_port = peers::FreePort();
    std::ofstream(dir + "/tinyproxy.conf") << "Port " << tp_port
                                           << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Connect\n"
                                              "LogFile \""
                                           << dir << "/tinyproxy.log\"\nDisableViaHeader Yes\n";
    tp = std::make_unique<Proc>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                dir + "/tp.out");
    hang_port = peers::FreePort();
    hang = std::make_unique<Proc>(
        std::vector<std::string>{"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", hang_port),
                                 "EXEC:sleep 3600"},
        dir + "/socat.out");
    dead_port = peers::FreePort();
    mixed_port = peers::FreePort();
    for (auto p : {ng_port, ms_port, tp_port, hang_port}) ASSERT_TRUE(peers::WaitPort(p)) << p;

    config = fmt::format(
        "mixed-port: {mixed}\nmode: rule\nlog-level: info\nfind-process-mode: always\n"
        "hosts:\n  origin.test: 127.0.0.1\n"
        "proxies:\n"
        "  - {{name: ms1, type: socks5, server: 127.0.0.1, port: {ms}}}\n"
        "  - {{name: tp1, type: http, server: 127.0.0.1, port: {tp}}}\n"
        "  - {{name: dead1, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
        "  - {{name: hang1, type: socks5, server: 127.0.0.1, port: {hang}}}\n"
        "  - {{name: 'sp ace/1', type: socks5, server: 127.0.0.1, port: {ms}}}\n"
        "proxy-groups:\n"
        "  - {{name: PROXY, type: select, proxies: [AUTO, Manual, ms1, tp1, dead1]}}\n"
        "  - {{name: AUTO, type: url-test, proxies: [ms1, tp1], url: '{url}', interval: 300}}\n"
        "  - {{name: Manual, type: select, proxies: [ms1, tp1], url: '{url}'}}\n"
        "rules:\n  - MATCH,PROXY\n",
        fmt::arg("mixed", mixed_port), fmt::arg("ms", ms_port), fmt::arg("tp", tp_port), fmt::arg("dead", dead_port),
        fmt::arg("hang", hang_port), fmt::arg("url", TestUrl()));
    std::ofstream(work + "/subscribe.yaml") << config;
    sync->stored.push_back(config);
    h.app().state().Manage<reload::SyncLink>(sync);
    h.app().state().Manage(settings);
    SetKelvan(fmt::format(R"({{"delayUrl":"{}","delayTimeout":"1000"}})", TestUrl()));

    ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(StateKind::Running, 60s)) << Status().Debug();
    ASSERT_TRUE(peers::WaitPort(mixed_port));
  }
  void TearDown() override {
    EngineFixture::TearDown();
    curls.clear();
  }

  std::string TestUrl() const { return fmt::format("http://127.0.0.1:{}/generate_204", ng_port); }
  std::string OriginUrl(const std::string& path) const { return fmt::format("http://origin.test:{}{}", ng_port, path); }

  void SetKelvan(const std::string& json) {
    std::lock_guard lk(settings->mu);
    settings->doc.kelvan = *json::Read(json);
  }
  // A curl through the mixed port, names resolved by the engine.
  // A second path is fetched on the same connection.
  Proc& Curl(const std::string& path, const std::string& then = "") {
    std::vector<std::string> argv{"curl", "-sS", "-w", "%{http_code}", "--socks5-hostname",
                                  fmt::format("127.0.0.1:{}", mixed_port)};
    argv.insert(argv.end(), {"-o", "/dev/null", OriginUrl(path)});
    if (!then.empty()) argv.insert(argv.end(), {"-o", "/dev/null", OriginUrl(then)});
    curls.push_back(std::make_unique<Proc>(argv, fmt::format("{}/curl{}.out", dir, curls.size())));
    return *curls.back();
  }
  commands::Answer Call(std::string_view name, std::string_view args = "{}") { return h.Call(name, args); }
  boost::json::value CallJson(std::string_view name, std::string_view args = "{}") {
    auto a = Call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    auto v = json::Read(a.json);
    return v ? *v : boost::json::value();
  }
  // The id of the live connection to origin.test, once the engine lists it.
  std::optional<boost::json::object> OriginConnection() {
    std::optional<boost::json::object> found;
    WaitUntil([&] {
      auto snap = CallJson("kernel_api_connections");
      if (!snap.is_object()) return false;
      for (const auto& c : snap.at("connections").as_array()) {
        if (c.at("metadata").at("host") == "origin.test") {
          found = c.as_object();
          return true;
        }
      }
      return false;
    }, 20s);
    return found;
  }
  // Statistics from the poller into dir/stats.db, polling every poll_secs.
  std::shared_ptr<stats::StatsManager> EnableStats(int poll_secs) {
    auto mgr = std::make_shared<stats::StatsManager>(h.root() + "/stats.db", h.app().runtime().Executor(),
                                                     kernel_api::ControlPipe::ForApp(h.app()));
    h.app().state().Manage(mgr);
    EXPECT_TRUE(Call("stats_set_poll_interval", fmt::format(R"({{"secs":{}}})", poll_secs)).ok);
    EXPECT_TRUE(Call("stats_set_flush_interval", R"({"secs":5})").ok);
    EXPECT_TRUE(Call("stats_set_enabled", R"({"enabled":true})").ok);
    return mgr;
  }
  boost::json::value Query(const std::string& dim) {
    return CallJson("stats_query", R"({"dim":")" + dim + R"(","range":"24h"})");
  }
  std::optional<boost::json::object> Row(const std::string& dim, const std::string& key) {
    auto q = Query(dim);
    for (const auto& r : q.at("rows").as_array()) {
      if (r.at("key").as_string() == key) return r.as_object();
    }
    return std::nullopt;
  }
  std::string Select(const std::string& target) {
    auto a = Call("kernel_api_proxies_select", R"({"target":)" + target + "}");
    return a.json;
  }

  std::string dir;
  uint16_t ng_port = 0, ms_port = 0, tp_port = 0, hang_port = 0, dead_port = 0, mixed_port = 0;
  std::unique_ptr<Proc> nginx, ms, tp, hang;
  std::vector<std::unique_ptr<Proc>> curls;
  std::string config;
  std::shared_ptr<reload::testing::FakeSync> sync = std::make_shared<reload::testing::FakeSync>();
  std::shared_ptr<config::SettingsState> settings = std::make_shared<config::SettingsState>();
};

std::vector<std::string> Strings(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

TEST_F(ProxiesEngine, FlatViewSelectionAndConnections) {
  auto view = CallJson("kernel_api_proxies_flat");
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view.at("main"), "PROXY");
  EXPECT_EQ(view.at("auto").at("group"), "AUTO");
  ASSERT_EQ(view.at("groups").as_array().size(), 1u);
  EXPECT_EQ(view.at("groups").at(0).at("name"), "Manual");
  EXPECT_EQ(view.at("groups").at(0).at("count"), 2);
  auto nodes = view.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].at("name"), "ms1");
  EXPECT_EQ(Strings(nodes[0].at("tags")), std::vector<std::string>{"Manual"});
  EXPECT_EQ(Strings(nodes[1].at("tags")), std::vector<std::string>{"Manual"});
  EXPECT_TRUE(nodes[2].at("tags").as_array().empty());
  EXPECT_EQ(view.at("usingSmart"), true);  // PROXY starts on AUTO

  // tp1 directly in the main group: traffic goes through tinyproxy.
  auto tp1 = json::Read(Select(R"({"kind":"node","name":"tp1"})"));
  ASSERT_TRUE(tp1.ok());
  EXPECT_EQ(tp1->at("current"), "tp1");
  EXPECT_EQ(tp1->at("usingSmart"), false);
  auto& fetch = Curl("/generate_204");
  EXPECT_EQ(fetch.WaitExit(20s), 0) << fetch.Output();
  EXPECT_EQ(fetch.Output(), "204");
  EXPECT_TRUE(WaitUntil([&] { return peers::Slurp(dir + "/tinyproxy.log").find("CONNECT") != std::string::npos; }, 5s))
      << peers::Slurp(dir + "/tinyproxy.log");

  // A slow download is listed with its host and chain, and closing its id ends it.
  auto& slow = Curl("/slow");
  auto conn = OriginConnection();
  ASSERT_TRUE(conn) << "no connection to origin.test listed";
  EXPECT_EQ(conn->at("chains").at(0), "tp1");
  auto closed = Call("kernel_api_connection_close", R"({"id":)" + json::Write(conn->at("id")) + "}");
  EXPECT_TRUE(closed.ok) << closed.json;
  EXPECT_NE(slow.WaitExit(10s), -1);

  // A member of a manual group: Manual on ms1, PROXY on Manual.
  auto manual = json::Read(Select(R"({"kind":"node","name":"ms1","section":"Manual"})"));
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual->at("current"), "ms1");
  auto table = CallJson("kernel_api_proxies");
  EXPECT_EQ(table.at("proxies").at("PROXY").at("now"), "Manual");
  EXPECT_EQ(table.at("proxies").at("Manual").at("now"), "ms1");

  // An unknown member: the engine's refusal, and nothing more is sent: the
  // main group stays where it was and, with autoCloseConn on, a live
  // download is not cut.
  Select(R"({"kind":"node","name":"tp1"})");
  SetKelvan(R"({"autoCloseConn":true})");
  auto& kept = Curl("/slow");
  ASSERT_TRUE(OriginConnection());
  auto refused = Call("kernel_api_proxies_select", R"({"target":{"kind":"node","name":"nope","section":"Manual"}})");
  EXPECT_FALSE(refused.ok);
  auto text = json::Read(refused.json);
  ASSERT_TRUE(text.ok() && text->is_string());
  const std::string prefix = "kernel: PUT /proxies/Manual (select nope) returned 400 Bad Request: ";
  EXPECT_EQ(std::string(text->as_string()).rfind(prefix, 0), 0u) << refused.json;
  EXPECT_GT(text->as_string().size(), prefix.size()) << "the engine's body follows";
  table = CallJson("kernel_api_proxies");
  EXPECT_EQ(table.at("proxies").at("PROXY").at("now"), "tp1");
  EXPECT_EQ(table.at("proxies").at("Manual").at("now"), "ms1");
  EXPECT_TRUE(kept.Running());

  // "autoCloseConn": the string "true" closes nothing, the boolean does.
  SetKelvan(R"({"autoCloseConn":"true"})");
  Select(R"({"kind":"node","name":"ms1"})");
  EXPECT_TRUE(kept.Running());
  SetKelvan(R"({"autoCloseConn":true})");
  Select(R"({"kind":"node","name":"ms1"})");
  EXPECT_NE(kept.WaitExit(10s), -1);

  // Close all.
  auto& more = Curl("/slow");
  ASSERT_TRUE(OriginConnection());
  EXPECT_TRUE(Call("kernel_api_connections_close_all").ok);
  EXPECT_NE(more.WaitExit(10s), -1);

  Run(SupervisorStop(*sup));
  auto stopped = Call("kernel_api_proxies_flat");
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.json, R"("kernel: proxies view refused: kernel state is Stopped")");
}

TEST_F(ProxiesEngine, DelayTests) {
  auto ms1 = Call("kernel_api_proxies_test_one", R"({"name":"ms1"})");
  ASSERT_TRUE(ms1.ok) << ms1.json;
  EXPECT_GT(std::stoll(ms1.json), 0);
  auto spaced = Call("kernel_api_proxies_test_one", R"({"name":"sp ace/1"})");
  ASSERT_TRUE(spaced.ok) << spaced.json;
  EXPECT_GT(std::stoll(spaced.json), 0);
  auto dead = Call("kernel_api_proxies_test_one", R"({"name":"dead1"})");
  ASSERT_TRUE(dead.ok) << dead.json;
  EXPECT_EQ(dead.json, "0");
  auto hung = Call("kernel_api_proxies_test_one", R"({"name":"hang1"})");
  EXPECT_FALSE(hung.ok);
  EXPECT_EQ(hung.json.rfind(R"("kernel: GET /proxies/hang1/delay returned 504 Gateway Timeout: )", 0), 0u) << hung.json;
  auto group = CallJson("kernel_api_proxies_test_all");
  ASSERT_TRUE(group.is_object());
  EXPECT_EQ(group.as_object().size(), 2u);
  EXPECT_GT(group.at("ms1").as_int64(), 0);
  EXPECT_GT(group.at("tp1").as_int64(), 0);
}

TEST_F(ProxiesEngine, StatisticsOfADownloadThroughMs1) {
  Select(R"({"kind":"node","name":"ms1"})");
  auto mgr = EnableStats(1);
  std::string db = h.root() + "/stats.db";

  // The first poll only sets the baseline: a connection it lists is counted
  // from there on, so the download starts after it.
  ASSERT_TRUE(WaitUntil([&] { return mgr->Polls() >= 1; }, 30s));
  // Paced by the origin and closed right after its last bytes: what came
  // after the last poll that listed it open is in the engine's closed list.
  auto& download = Curl("/steady");
  ASSERT_EQ(download.WaitExit(60s), 0) << download.Output();
  auto down = [&](const std::string& dim, const std::string& key) -> uint64_t {
    auto r = Row(dim, key);
    return r ? r->at("down").to_number<uint64_t>() : 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return down("domain", "origin.test") >= (4u << 20); }, 20s))
      << json::Write(Query("domain"));
  EXPECT_LE(down("domain", "origin.test"), (4u << 20) + (64u << 10));
  EXPECT_GE(down("app", "curl"), 4u << 20) << json::Write(Query("app"));
  EXPECT_GE(down("node", "ms1"), 4u << 20) << json::Write(Query("node"));
  EXPECT_FALSE(Row("domain", "__unclassified__").has_value()) << json::Write(Query("domain"));

  // An engine restart records nothing for itself. The last of the download
  // is flushed first, and a new poller's baseline is in place before the
  // restart, so the restart meets a running poller.
  ASSERT_TRUE(mgr->StopPollerAndWait(2s));
  auto before = Query("node").at("totalDown");
  mgr->StartPoller();
  std::this_thread::sleep_for(1500ms);
  Run(SupervisorStop(*sup));
  ASSERT_TRUE(Run(SupervisorStart(*sup, h.handle())).ok());
  ASSERT_TRUE(WaitState(StateKind::Running, 60s));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(mgr->StopPollerAndWait(2s));
  EXPECT_EQ(Query("node").at("totalDown"), before);

  // What the sqlite3 program reads is what stats_query answers.
  auto q = Query("domain");
  EXPECT_EQ(Sqlite3(db, "SELECT SUM(down) FROM usage_bucket WHERE dim = 0"), json::Write(q.at("totalDown")) + "\n");
  EXPECT_EQ(Sqlite3(db, "PRAGMA journal_mode"), "wal\n");
  auto schema = Sqlite3(db, ".schema usage_bucket");
  EXPECT_NE(schema.find("WITHOUT ROWID"), std::string::npos) << schema;
  EXPECT_NE(schema.find("PRIMARY KEY (dim, bucket, key)"), std::string::npos) << schema;
}

// A connection that opens and closes between two polls is listed open by
// neither: the next poll finds it among the engine's closed connections and
// counts it in full to its keys.
TEST_F(ProxiesEngine, ADownloadBetweenTwoPollsCountsToItsKeys) {
  Select(R"({"kind":"node","name":"ms1"})");
  auto mgr = EnableStats(10);
  // The first poll, due at once, only sets the baseline; it has long
  // answered when the download starts.
  std::this_thread::sleep_for(3s);
  auto& download = Curl("/1m");
  ASSERT_EQ(download.WaitExit(8s), 0) << download.Output();
  ASSERT_TRUE(WaitUntil([&] { return !Query("domain").at("rows").as_array().empty(); }, 20s))
      << json::Write(Query("domain"));
  ASSERT_TRUE(mgr->StopPollerAndWait(2s));
  const std::pair<const char*, const char*> keys[] = {
      {"domain", "origin.test"}, {"app", "curl"}, {"node", "ms1"}, {"rule", "Match"}};
  for (auto [dim, key] : keys) {
    SCOPED_TRACE(dim);
    auto rows = Query(dim).at("rows").as_array();
    ASSERT_EQ(rows.size(), 1u) << json::Write(rows);
    EXPECT_EQ(rows[0].at("key"), key);
    uint64_t got = rows[0].at("down").to_number<uint64_t>();
    EXPECT_GE(got, 1u << 20);
    EXPECT_LE(got, (1u << 20) + (64u << 10));
  }
}

}  // namespace
}  // namespace tamrix::kernel
