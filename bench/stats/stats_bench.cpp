// The statistics' hot paths against their floors in the same run:
// - a poll step (decode the engine's /connections body, per-connection
//   deltas, pending sums) against boost::json::parse of the same body;
// - a flush of N keys against a bare prepared upsert loop in one
//   transaction; the flush is the longest hold of the store lock, reported
//   as lock_hold_ms, as is the fold of 90 days of 5,000 domains;
// - stats_query over 1M rows for each range.
#include "app/kernel_api/records.h"
#include "app/stats/poller.h"
#include "app/stats/query.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace tamrix;
using Clock = std::chrono::steady_clock;

std::string Body(int n, uint64_t grow) {
  std::string b = fmt::format(R"({{"downloadTotal":{},"uploadTotal":{},"memory":1234,"connections":[)",
                              uint64_t(n) * (1000 + grow), uint64_t(n) * (100 + grow));
  for (int i = 0; i < n; ++i) {
    b += fmt::format(
        R"({}{{"id":"8f2a7c1e-{:08d}-4b7a-9c1d-3e5f7a9b1c2d","metadata":{{"network":"tcp","type":"Mixed",)"
        R"("sourceIP":"127.0.0.1","sourcePort":"{}","destinationIP":"93.184.{}.{}","destinationPort":"443",)"
        R"("inboundIP":"127.0.0.1","inboundPort":"7890","inboundName":"DEFAULT-MIXED","host":"host{}.example.com",)"
        R"("dnsMode":"normal","uid":1000,"process":"app{}","processPath":"/usr/bin/app{}","specialProxy":"",)"
        R"("remoteDestination":"93.184.1.1","sniffHost":""}},"upload":{},"download":{},)"
        R"("start":"2026-12-17T10:00:00.123456789Z","chains":["node{}","PROXY"],"rule":"Match","rulePayload":"",)"
        R"("providerChains":["default"]}})",
        i ? "," : "", i, 30000 + i % 30000, i % 250, i % 200, i % 3000, i % 40, i % 40, 100 + grow, 1000 + grow,
        i % 20);
  }
  return b + "]}";
}

void BM_PollStep(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string first = Body(n, 0), second = Body(n, 500);
  stats::PollerState st;
  stats::PollStep(st, *kernel_api::DecodeConnections(first), 1'700'000'000);
  for (auto _ : state) {
    auto snap = kernel_api::DecodeConnections(second);
    stats::PollStep(st, *snap, 1'700'000'000);
    benchmark::DoNotOptimize(st.pending.size());
    state.PauseTiming();
    // The next step counts the same growth again.
    st.pending.clear();
    for (auto& [id, c] : st.last_counters) c.up = 100, c.down = 1000;
    st.last_upload_total = uint64_t(n) * 100;
    st.last_download_total = uint64_t(n) * 1000;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(second.size()));
}
BENCHMARK(BM_PollStep)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
  std::string body = Body(static_cast<int>(state.range(0)), 500);
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(body));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_JsonParse)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

struct TempDb {
  std::string dir;
  TempDb() {
    char t[] = "/tmp/tamrix-bench-XXXXXX";
    dir = mkdtemp(t);
  }
  ~TempDb() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path() const { return dir + "/stats.db"; }
};

stats::Pending Keys(int n, int64_t bucket) {
  stats::Pending p;
  for (int i = 0; i < n; ++i) p[stats::BucketKey{0, bucket, fmt::format("host{}.example.com", i)}] = {100, 1000};
  return p;
}

void BM_Flush(benchmark::State& state) {
  TempDb tmp;
  stats::model::StatsStore store;
  (void)stats::model::OpenStore(store, tmp.path());
  int n = static_cast<int>(state.range(0));
  double longest = 0;
  int64_t bucket = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = Keys(n, bucket++ * 86400);  // new rows every round
    state.ResumeTiming();
    auto t0 = Clock::now();
    stats::FlushPending(store, p);
    longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["lock_hold_ms"] = longest;
}
BENCHMARK(BM_Flush)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The floor: the same upserts through one prepared statement in one
// transaction, straight on SQLite.
void BM_BareUpsert(benchmark::State& state) {
  TempDb tmp;
  stats::model::StatsStore store;
  (void)stats::model::OpenStore(store, tmp.path());
  store.conn.reset();
  sqlite3* db = nullptr;
  sqlite3_open_v2(tmp.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO usage_bucket (dim, bucket, key, up, down) VALUES (?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(dim, bucket, key) DO UPDATE SET up = up + excluded.up, down = down + excluded.down",
                     -1, &s, nullptr);
  int n = static_cast<int>(state.range(0));
  int64_t bucket = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = Keys(n, bucket++ * 86400);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [k, v] : p) {
      sqlite3_bind_int64(s, 1, k.dim);
      sqlite3_bind_int64(s, 2, k.bucket);
      sqlite3_bind_text(s, 3, k.key.data(), int(k.key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 4, int64_t(v.up));
      sqlite3_bind_int64(s, 5, int64_t(v.down));
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_BareUpsert)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

constexpr int64_t kNow = 1'765'929'600;  // a UTC midnight

// 90 past days of 5,000 domains each, folded to 300 per day in one pass.
void BM_Fold90Days(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDb tmp;
    stats::model::StatsStore store;
    (void)stats::model::OpenStore(store, tmp.path());
    for (int d = 1; d <= 90; ++d) {
      auto p = Keys(5000, kNow - d * 86400);
      uint64_t i = 0;
      for (auto& [k, v] : p) {
        v = {i, i + 1};
        ++i;
      }
      stats::FlushPending(store, p);
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    stats::RunMaintenance(store, kNow + 3600);
    state.counters["lock_hold_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
}
BENCHMARK(BM_Fold90Days)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1M rows of the app dimension: 2,160 hourly buckets (90 days) of 463 keys.
void BM_Query1M(benchmark::State& state) {
  static TempDb* tmp = nullptr;
  static stats::model::StatsStore* store = nullptr;
  if (!store) {
    tmp = new TempDb;
    store = new stats::model::StatsStore;
    (void)stats::model::OpenStore(*store, tmp->path());
    for (int h = 0; h < 2160; ++h) {
      stats::Pending p;
      for (int k = 0; k < 463; ++k) p[stats::BucketKey{1, kNow - h * 3600, fmt::format("app{}", k)}] = {1, uint64_t(k)};
      stats::FlushPending(*store, p);
    }
  }
  auto range = static_cast<stats::StatsRange>(state.range(0));
  for (auto _ : state) {
    auto r = stats::RunStatsQuery(*store, stats::StatsDim::App, range, kNow + 60);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(stats::kRangeNames[size_t(state.range(0))]));
}
BENCHMARK(BM_Query1M)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
