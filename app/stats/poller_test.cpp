#include "app/stats/poller.h"

#include "app/kernel_api/test_support.h"
#include "app/logging/log.h"
#include "app/runtime/runtime.h"
#include "app/stats/manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace tamrix::stats {
namespace {

using kernel_api::ConnectionEntry;
using kernel_api::ConnectionsSnapshot;
using kernel_api::testing::TempDir;
using namespace std::chrono_literals;

constexpr int64_t kDay = 1'700'006'400;  // a UTC midnight
constexpr int64_t kT = kDay + 10 * 3600 + 1800;  // 10:30 UTC that day

ConnectionEntry Conn(std::string id, uint64_t up, uint64_t down, std::string host = "a.test",
                     std::vector<std::string> chains = {"ms1"}, std::string rule = "Match",
                     std::string payload = "", std::string process = "curl", std::string dst = "") {
  ConnectionEntry e;
  e.id = std::move(id);
  e.upload = up;
  e.download = down;
  e.metadata.host = std::move(host);
  e.metadata.destination_ip = std::move(dst);
  e.metadata.process = std::move(process);
  e.chains = std::move(chains);
  e.rule = std::move(rule);
  e.rule_payload = std::move(payload);
  return e;
}

ConnectionsSnapshot Snap(uint64_t up_total, uint64_t down_total, std::vector<ConnectionEntry> conns) {
  ConnectionsSnapshot s;
  s.download_total = down_total;
  s.upload_total = up_total;
  s.connections = std::move(conns);
  return s;
}

// pending as "dim|bucket|key" -> "up/down".
std::map<std::string, std::string> Rows(const Pending& p) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : p) {
    out[std::to_string(k.dim) + "|" + std::to_string(k.bucket) + "|" + k.key] =
        std::to_string(v.up) + "/" + std::to_string(v.down);
  }
  return out;
}

std::string H(int64_t t) { return std::to_string(t - t % 3600); }
std::string D(int64_t t) { return std::to_string(t - t % 86400); }

TEST(PollStep, BaselineThenGrowth) {
  PollerState st;
  PollStep(st, Snap(100, 1000, {Conn("c1", 100, 1000)}), kT);
  EXPECT_TRUE(st.pending.empty());  // the first poll only sets a baseline
  PollStep(st, Snap(150, 1300, {Conn("c1", 130, 1200), Conn("c2", 20, 50, "", {}, "DIRECT", "", "", "9.9.9.9")}), kT);
  EXPECT_EQ(Rows(st.pending), (std::map<std::string, std::string>{
                                  {"0|" + D(kT) + "|a.test", "30/200"},
                                  {"0|" + D(kT) + "|9.9.9.9", "20/50"},
                                  {"0|" + D(kT) + "|__unclassified__", "0/50"},
                                  {"1|" + H(kT) + "|curl", "30/200"},
                                  {"1|" + H(kT) + "|unknown", "20/50"},
                                  {"1|" + H(kT) + "|__unclassified__", "0/50"},
                                  {"2|" + H(kT) + "|ms1", "30/200"},
                                  {"2|" + H(kT) + "|DIRECT", "20/50"},
                                  {"2|" + H(kT) + "|__unclassified__", "0/50"},
                                  {"3|" + H(kT) + "|Match", "30/200"},
                                  {"3|" + H(kT) + "|DIRECT", "20/50"},
                                  {"3|" + H(kT) + "|__unclassified__", "0/50"},
                              }));
}

// The engine's reply with its closing number and what closed since the
// number asked with.
ConnectionsSnapshot Closing(uint64_t up_total, uint64_t down_total, std::vector<ConnectionEntry> conns, uint64_t seq,
                            std::vector<ConnectionEntry> closed = {}) {
  auto s = Snap(up_total, down_total, std::move(conns));
  s.closed_seq = seq;
  s.closed = std::move(closed);
  return s;
}

TEST(PollStep, ClosedConnectionsCarryTheirLastBytes) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    ConnectionsSnapshot first, second;
    M domain;  // dimension 0 of the second poll
  } cases[] = {
      {"a listed connection's last bytes go to its keys", Closing(10, 10, {Conn("c", 10, 10)}, 4),
       Closing(30, 40, {}, 5, {Conn("c", 30, 40)}), {{"a.test", "20/30"}}},
      {"one opened and closed between two polls counts in full", Closing(0, 0, {}, 4),
       Closing(5, 7, {}, 5, {Conn("n", 5, 7, "b.test")}), {{"b.test", "5/7"}}},
      {"listed open and closed in one reply counts once", Closing(10, 10, {Conn("c", 10, 10)}, 4),
       Closing(30, 40, {Conn("c", 20, 25)}, 5, {Conn("c", 30, 40)}), {{"a.test", "20/30"}}},
      {"closings the engine no longer holds stay unclassified", Closing(0, 0, {}, 4),
       Closing(0, 50, {}, 9, {Conn("n", 0, 20)}), {{"a.test", "0/20"}, {"__unclassified__", "0/30"}}},
      {"a closing number that went back is another engine: a baseline", Closing(10, 10, {Conn("c", 10, 10)}, 4),
       Closing(30, 40, {}, 1, {Conn("x", 5, 5)}), {}},
  };
  for (const auto& c : cases) {
    PollerState st;
    PollStep(st, Closing(0, 0, {}, 3, {Conn("old", 1, 1)}), kT);  // baseline: what closed before is not counted
    EXPECT_TRUE(st.pending.empty()) << c.name;
    PollStep(st, c.first, kT);
    st.pending.clear();
    PollStep(st, c.second, kT);
    M domain;
    for (const auto& [k, v] : st.pending) {
      if (k.dim == 0) domain[k.key] = std::to_string(v.up) + "/" + std::to_string(v.down);
    }
    EXPECT_EQ(domain, c.domain) << c.name;
    EXPECT_EQ(st.closed_seq, c.second.closed_seq) << c.name;
    for (const auto& e : c.second.closed) EXPECT_FALSE(st.last_counters.contains(e.id)) << c.name;
  }
}

TEST(PollStep, CountersAndTotalsCases) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    ConnectionsSnapshot first, second;
    M domain;  // dimension 0 of the second poll
  } cases[] = {
      {"idle connection writes nothing", Snap(10, 10, {Conn("c", 10, 10)}), Snap(10, 10, {Conn("c", 10, 10)}), {}},
      {"new connection counts in full", Snap(0, 0, {}), Snap(5, 7, {Conn("n", 5, 7)}), {{"a.test", "5/7"}}},
      {"download went down, upload up", Snap(10, 100, {Conn("c", 10, 100)}), Snap(15, 130, {Conn("c", 15, 30)}),
       {{"a.test", "5/30"}}},
      {"upload alone", Snap(10, 10, {Conn("c", 10, 10)}), Snap(14, 10, {Conn("c", 14, 10)}), {{"a.test", "4/0"}}},
      {"download alone", Snap(10, 10, {Conn("c", 10, 10)}), Snap(10, 19, {Conn("c", 10, 19)}), {{"a.test", "0/9"}}},
      {"closed connection is unclassified", Snap(10, 10, {Conn("c", 10, 10)}), Snap(30, 40, {}),
       {{"__unclassified__", "20/30"}}},
      {"part of the growth unclassified", Snap(10, 10, {Conn("c", 10, 10)}), Snap(30, 15, {Conn("c", 12, 15)}),
       {{"a.test", "2/5"}, {"__unclassified__", "18/0"}}},
      {"totals fell: new baseline", Snap(100, 100, {Conn("c", 100, 100)}), Snap(5, 5, {Conn("c", 200, 200)}), {}},
      {"sums above totals: nothing taken back", Snap(0, 0, {}), Snap(1, 1, {Conn("n", 5, 5)}), {{"a.test", "5/5"}}},
  };
  for (const auto& c : cases) {
    PollerState st;
    PollStep(st, Snap(0, 0, {}), kT);  // baseline
    PollStep(st, c.first, kT);
    st.pending.clear();
    PollStep(st, c.second, kT);
    M domain;
    for (const auto& [k, v] : st.pending) {
      if (k.dim == 0) domain[k.key] = std::to_string(v.up) + "/" + std::to_string(v.down);
    }
    EXPECT_EQ(domain, c.domain) << c.name;
  }
  // The engine reads its totals before its connections, which may then be
  // ahead of them by what came in meanwhile: that lead is paid back by the
  // next polls, never booked as unclassified, while growth no connection
  // took still is.
  {
    PollerState st;
    PollStep(st, Snap(0, 0, {}), kT);
    PollStep(st, Snap(0, 100, {Conn("c", 0, 110)}), kT);
    PollStep(st, Snap(0, 200, {Conn("c", 0, 205)}), kT);
    PollStep(st, Snap(0, 300, {Conn("c", 0, 300)}), kT);
    EXPECT_EQ(Rows(st.pending).at("0|" + D(kT) + "|a.test"), "0/300");
    EXPECT_EQ(Rows(st.pending).count("0|" + D(kT) + "|__unclassified__"), 0u);
    PollStep(st, Snap(0, 350, {Conn("c", 0, 300)}), kT);
    EXPECT_EQ(Rows(st.pending).at("0|" + D(kT) + "|__unclassified__"), "0/50");
  }
  // After a baseline from falling totals the next poll counts again.
  PollerState st;
  PollStep(st, Snap(100, 100, {Conn("c", 100, 100)}), kT);
  PollStep(st, Snap(5, 5, {Conn("c", 5, 5)}), kT);
  PollStep(st, Snap(8, 5, {Conn("c", 8, 5)}), kT);
  EXPECT_EQ(Rows(st.pending).at("0|" + D(kT) + "|a.test"), "3/0");
  // Ids no longer listed are forgotten, also when an id is listed twice.
  PollStep(st, Snap(8, 5, {Conn("d", 0, 0), Conn("d", 0, 0)}), kT);
  EXPECT_EQ(st.last_counters.size(), 1u);
  EXPECT_TRUE(st.last_counters.count("d"));
  PollStep(st, Snap(8, 5, {}), kT);
  EXPECT_TRUE(st.last_counters.empty());
}

TEST(PollStep, KeysAndBucketEdges) {
  struct Case {
    ConnectionEntry e;
    std::string domain, app, node, rule;
  } cases[] = {
      {Conn("1", 1, 0, "", {}, "", "", "", ""), "unknown", "unknown", "unknown", "unknown"},
      {Conn("2", 1, 0, "", {""}, "REJECT", "", "p", "1.2.3.4"), "1.2.3.4", "p", "REJECT", "REJECT"},
      {Conn("3", 1, 0, "H.test", {}, "direct", "", "", ""), "H.test", "unknown", "unknown", "direct"},
      {Conn("4", 1, 0, "h", {"n1", "G"}, "DomainSuffix", "test", "", ""), "h", "unknown", "n1", "DomainSuffix,test"},
  };
  for (const auto& c : cases) {
    PollerState st;
    PollStep(st, Snap(0, 0, {}), kT);
    PollStep(st, Snap(1, 0, {c.e}), kT);
    std::map<int, std::string> keys;
    for (const auto& [k, v] : st.pending) keys[k.dim] = k.key;
    EXPECT_EQ(keys, (std::map<int, std::string>{{0, c.domain}, {1, c.app}, {2, c.node}, {3, c.rule}})) << c.e.id;
  }
  // 23:59:59 and 00:00:00 UTC: two days, two hours.
  PollerState st;
  PollStep(st, Snap(0, 0, {}), kDay - 1);
  PollStep(st, Snap(1, 0, {Conn("a", 1, 0)}), kDay - 1);
  PollStep(st, Snap(2, 0, {Conn("a", 2, 0)}), kDay);
  PollStep(st, Snap(3, 0, {Conn("a", 3, 0)}), kDay + 3599);
  auto rows = Rows(st.pending);
  EXPECT_EQ(rows.at("0|" + std::to_string(kDay - 86400) + "|a.test"), "1/0");
  EXPECT_EQ(rows.at("0|" + std::to_string(kDay) + "|a.test"), "2/0");
  EXPECT_EQ(rows.at("1|" + std::to_string(kDay - 3600) + "|curl"), "1/0");
  EXPECT_EQ(rows.at("1|" + std::to_string(kDay) + "|curl"), "2/0");
}

class StoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/stats.db";
  model::StatsStore store;
  void SetUp() override { ASSERT_TRUE(model::OpenStore(store, path).ok()); }
  model::Db& db() { return *store.conn; }
  void Exec(const std::string& sql) { ASSERT_TRUE(db().Exec(sql.c_str()).ok()) << sql; }
  std::string Query(const std::string& sql) {
    auto q = db().Prepare(sql);
    EXPECT_TRUE(q.ok()) << sql;
    std::string out;
    while (q && *q->Step()) out += q->Text(0) + ";";
    return out;
  }
  static Pending Sums(std::vector<std::pair<std::string, uint64_t>> keys, int64_t bucket = kDay) {
    Pending p;
    for (auto& [k, v] : keys) p[BucketKey{0, bucket, k}] = Usage{v, v * 10};
    return p;
  }
};

TEST_F(StoreFixture, FlushAddsToStoredRows) {
  Pending p = Sums({{"a", 1}, {"b", 2}});
  FlushPending(store, p);
  EXPECT_TRUE(p.empty());
  p = Sums({{"a", 5}});
  FlushPending(store, p);
  EXPECT_EQ(Query("SELECT key || '=' || up || '/' || down FROM usage_bucket ORDER BY key"), "a=6/60;b=2/20;");
  // Nothing pending: no statement runs, not even under the lock.
  Pending none;
  std::lock_guard lk(store.mu);
  FlushPending(store, none);  // would deadlock if it took the lock
}

TEST_F(StoreFixture, FailedFlushRollsBackAndKeepsTheSums) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetSink(sink);
  Exec("CREATE TRIGGER no_bad BEFORE INSERT ON usage_bucket WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  Pending p = Sums({{"a", 1}, {"b", 2}, {"bad", 3}, {"c", 4}});
  FlushPending(store, p);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM usage_bucket"), "0;");
  auto warned = sink->WithMessage("stats flush failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "veltrane_lib::stats");
  EXPECT_EQ(*warned[0].FieldValue("error"), "boom");
  EXPECT_EQ(p.size(), 4u);  // back for the next flush
  Exec("DROP TRIGGER no_bad");
  FlushPending(store, p);
  EXPECT_EQ(Query("SELECT SUM(up) FROM usage_bucket"), "10;");  // each sum once
  log::SetSink(nullptr);
}

TEST_F(StoreFixture, ClosedStoreDropsTheSums) {
  model::StatsStore closed;
  Pending p = Sums({{"a", 1}});
  FlushPending(closed, p);
  EXPECT_TRUE(p.empty());
  RunMaintenance(closed, kT);  // nothing to do, no failure
}

TEST_F(StoreFixture, MaintenanceFoldsPastDomainDaysBeyond300) {
  // Yesterday: 301 ordinary keys and an "__other__" row; the day before: 300.
  std::vector<std::pair<std::string, uint64_t>> k301, k300;
  for (int i = 0; i < 301; ++i) k301.push_back({fmt::format("d{}", i), 1000u + static_cast<uint64_t>(i)});
  for (int i = 0; i < 300; ++i) k300.push_back({fmt::format("e{}", i), 5});
  Pending p = Sums(k301, kDay - 86400);
  p[BucketKey{0, kDay - 86400, "__other__"}] = Usage{7, 70};
  p[BucketKey{0, kDay - 86400, "__x"}] = Usage{1, 1};  // reserved: never ranked
  Pending q = Sums(k300, kDay - 2 * 86400);
  Pending today = Sums(k301, kDay);
  Pending apps;
  for (int i = 0; i < 400; ++i) apps[BucketKey{1, kDay - 86400, fmt::format("p{}", i)}] = Usage{1, 1};
  for (auto* x : {&p, &q, &today, &apps}) FlushPending(store, *x);
  RunMaintenance(store, kT);
  auto count = [&](int dim, int64_t bucket) {
    return Query("SELECT COUNT(*) FROM usage_bucket WHERE dim = " + std::to_string(dim) +
                 " AND bucket = " + std::to_string(bucket));
  };
  EXPECT_EQ(count(0, kDay - 86400), "302;");  // 300 kept + __other__ + __x
  EXPECT_EQ(Query("SELECT up || '/' || down FROM usage_bucket WHERE key = '__other__'"), "1007/10070;");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM usage_bucket WHERE key = 'd0'"), "1;");  // only today's
  EXPECT_EQ(count(0, kDay - 2 * 86400), "300;");
  EXPECT_EQ(count(0, kDay), "301;");
  EXPECT_EQ(count(1, kDay - 86400), "400;");
  // Nothing to fold a second time.
  RunMaintenance(store, kT);
  EXPECT_EQ(count(0, kDay - 86400), "302;");
}

TEST_F(StoreFixture, RetentionPrunesEveryDimension) {
  ::setenv("VELTRANE_CONFIG_STATS_RETENTION_DAYS", "2", 1);
  Pending p;
  p[BucketKey{0, kT - 2 * 86400 - 1, "old"}] = Usage{1, 1};
  p[BucketKey{2, kT - 2 * 86400 - 1, "old"}] = Usage{1, 1};
  p[BucketKey{2, kT - 2 * 86400, "edge"}] = Usage{1, 1};
  FlushPending(store, p);
  RunMaintenance(store, kT);
  ::unsetenv("VELTRANE_CONFIG_STATS_RETENTION_DAYS");
  EXPECT_EQ(Query("SELECT key FROM usage_bucket"), "edge;");
}

// The poller against a small fake engine on a Unix socket that answers
// scripted snapshots in turn (the last one again once they run out).
class PollerWithFakeEngine : public StoreFixture {
 protected:
  kernel_api::ControlPipe pipe{kernel_api::ControlPipeName(), dir.path(), {}};
  std::vector<std::string> bodies;
  std::unique_ptr<kernel_api::testing::ScriptedServer> server;
  void Serve() {
    server = std::make_unique<kernel_api::testing::ScriptedServer>(
        *pipe.SocketPath(), [this](const std::string&, kernel_api::testing::ScriptedServer::Conn& c) {
          size_t i = std::min(server->Connections(), bodies.size()) - 1;
          c.Send(kernel_api::testing::Response(200, "OK", bodies[i]));
        });
  }
  static std::string Body(uint64_t up, uint64_t down, std::string conns) {
    return R"({"uploadTotal":)" + std::to_string(up) + R"(,"downloadTotal":)" + std::to_string(down) +
           R"(,"connections":[)" + conns + "]}";
  }
};

TEST_F(PollerWithFakeEngine, StopFlushesWhatWasGathered) {
  bodies = {Body(0, 0, ""),
            Body(10, 100, R"({"id":"c","metadata":{"host":"o.test","process":"curl"},"upload":10,"download":100,"chains":["ms1"]})"),
            Body(10, 100, R"({"id":"c","metadata":{"host":"o.test","process":"curl"},"upload":10,"download":100,"chains":["ms1"]})")};
  Serve();
  // The flush interval is long, so only the final flush at the stop writes.
  runtime::Runtime rt(2, 1);
  StatsManager mgr(dir.path() + "/poller.db", rt.Executor(), pipe);
  ASSERT_TRUE(OpenStatsStore(mgr).ok());
  {
    std::lock_guard lk(mgr.store()->mu);
    ASSERT_TRUE(model::MetaSet(*mgr.store()->conn, "poll_interval_secs", "1").ok());
    ASSERT_TRUE(model::MetaSet(*mgr.store()->conn, "flush_interval_secs", "300").ok());
  }
  mgr.StartPoller();
  for (int i = 0; i < 1500 && server->Connections() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server->Connections(), 3u);
  EXPECT_TRUE(mgr.StopPollerAndWait(2s));
  std::lock_guard lk(mgr.store()->mu);
  auto q = mgr.store()->conn->Prepare("SELECT dim || ':' || key || '=' || up || '/' || down FROM usage_bucket ORDER BY dim");
  std::string rows;
  while (*q->Step()) rows += q->Text(0) + ";";
  EXPECT_EQ(rows, "0:o.test=10/100;1:curl=10/100;2:ms1=10/100;3:unknown=10/100;");
  rt.Shutdown();
}

// An engine restart seen by the running task: the poll with falling totals
// only sets a new baseline, and the one after it counts again.
TEST_F(PollerWithFakeEngine, FallingTotalsAreANewBaseline) {
  auto conn = [](uint64_t up, uint64_t down) {
    return fmt::format(R"({{"id":"c","metadata":{{"host":"o.test"}},"upload":{},"download":{},"chains":["ms1"]}})", up,
                       down);
  };
  bodies = {Body(0, 0, ""), Body(10, 100, conn(10, 100)), Body(5, 5, conn(5, 5)), Body(8, 5, conn(8, 5))};
  Serve();
  runtime::Runtime rt(2, 1);
  StatsManager mgr(dir.path() + "/poller.db", rt.Executor(), pipe);
  ASSERT_TRUE(OpenStatsStore(mgr).ok());
  {
    std::lock_guard lk(mgr.store()->mu);
    ASSERT_TRUE(model::MetaSet(*mgr.store()->conn, "poll_interval_secs", "1").ok());
    ASSERT_TRUE(model::MetaSet(*mgr.store()->conn, "flush_interval_secs", "300").ok());
  }
  mgr.StartPoller();
  for (int i = 0; i < 1500 && server->Connections() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server->Connections(), 4u);
  EXPECT_TRUE(mgr.StopPollerAndWait(2s));
  std::lock_guard lk(mgr.store()->mu);
  auto q = mgr.store()->conn->Prepare("SELECT key || '=' || up || '/' || down FROM usage_bucket WHERE dim = 0");
  std::string rows;
  while (*q->Step()) rows += q->Text(0) + ";";
  EXPECT_EQ(rows, "o.test=13/100;");
  rt.Shutdown();
}

}  // namespace
}  // namespace tamrix::stats
