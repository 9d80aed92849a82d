#include "app/stats/query.h"

#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/runtime/runtime.h"

#include <sys/stat.h>

namespace tamrix::stats {
namespace {

constexpr std::string_view kTopKeys =
    "SELECT key, SUM(up) AS up, SUM(down) AS down\n"
    "FROM usage_bucket\n"
    "WHERE dim = ?1 AND bucket >= ?2 AND key NOT LIKE '\\_\\_%' ESCAPE '\\'\n"
    "GROUP BY key\n"
    "ORDER BY (SUM(up) + SUM(down)) DESC\n"
    "LIMIT ?3";

constexpr std::string_view kReservedKeys =
    "SELECT key, SUM(up) AS up, SUM(down) AS down\n"
    "FROM usage_bucket\n"
    "WHERE dim = ?1 AND bucket >= ?2 AND key LIKE '\\_\\_%' ESCAPE '\\'\n"
    "GROUP BY key\n"
    "ORDER BY (SUM(up) + SUM(down)) DESC";

constexpr std::string_view kTotals =
    "SELECT COALESCE(SUM(up), 0), COALESCE(SUM(down), 0)\n"
    "FROM usage_bucket WHERE dim = ?1 AND bucket >= ?2";

constexpr std::string_view kUnique =
    "SELECT COUNT(DISTINCT key) FROM usage_bucket\n"
    "WHERE dim = ?1 AND bucket >= ?2 AND key NOT LIKE '\\_\\_%' ESCAPE '\\'";

constexpr std::string_view kSeries =
    "SELECT (bucket / ?3) * ?3 AS b, SUM(up), SUM(down)\n"
    "FROM usage_bucket\n"
    "WHERE dim = ?1 AND bucket >= ?2\n"
    "GROUP BY b ORDER BY b";

uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

// Steps q to its end, handing every row to fn.
template <typename F>
Expected<void, std::string> Rows(model::Stmt& q, F fn) {
  for (;;) {
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    fn(q);
  }
  q.Reset();
  return {};
}

std::string DisplayPath(const std::string& p) { return json::Utf8Lossy(p); }

}  // namespace

RangeSpec RangeOf(StatsRange r) {
  switch (r) {
    case StatsRange::Day:
      return {86400, 3600};
    case StatsRange::Week:
      return {604800, 86400};
    case StatsRange::Month:
      return {2592000, 86400};
    case StatsRange::Quarter:
      return {7776000, 604800};
  }
  return {86400, 3600};
}

Expected<StatsQueryResult, std::string> RunStatsQuery(model::StatsStore& store, StatsDim dim, StatsRange range,
                                                      int64_t now) {
  std::lock_guard lk(store.mu);
  StatsQueryResult res;
  if (!store.conn) return res;
  model::Db& db = *store.conn;
  auto n = model::ReadSetting(db, model::kListTopN);
  if (!n) return Fail(n.error());
  auto spec = RangeOf(range);
  int64_t d = static_cast<int64_t>(dim), since = now - spec.window;
  auto key_rows = [&](model::Stmt& q) { res.rows.push_back({q.Text(0), U(q.Int(1)), U(q.Int(2))}); };
  auto top = db.Cached(kTopKeys);
  if (!top) return Fail(top.error());
  (*top)->Bind(1, d).Bind(2, since).Bind(3, static_cast<int64_t>(*n));
  if (auto r = Rows(**top, key_rows); !r) return Fail(r.error());
  auto reserved = db.Cached(kReservedKeys);
  if (!reserved) return Fail(reserved.error());
  (*reserved)->Bind(1, d).Bind(2, since);
  if (auto r = Rows(**reserved, key_rows); !r) return Fail(r.error());
  auto totals = db.Prepare(kTotals);
  if (!totals) return Fail(totals.error());
  totals->Bind(1, d).Bind(2, since);
  if (auto r = Rows(*totals, [&](model::Stmt& q) { res.total_up = U(q.Int(0)), res.total_down = U(q.Int(1)); }); !r) {
    return Fail(r.error());
  }
  auto unique = db.Prepare(kUnique);
  if (!unique) return Fail(unique.error());
  unique->Bind(1, d).Bind(2, since);
  if (auto r = Rows(*unique, [&](model::Stmt& q) { res.unique_count = U(q.Int(0)); }); !r) return Fail(r.error());
  auto series = db.Cached(kSeries);
  if (!series) return Fail(series.error());
  (*series)->Bind(1, d).Bind(2, since).Bind(3, spec.step);
  auto point = [&](model::Stmt& q) { res.series.push_back({q.Int(0), U(q.Int(1)), U(q.Int(2))}); };
  if (auto r = Rows(**series, point); !r) return Fail(r.error());
  return res;
}

Expected<StorageInfo, std::string> ReadStorageInfo(model::StatsStore& store, const std::string& path) {
  StorageInfo info;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) info.bytes = static_cast<uint64_t>(st.st_size);
  {
    std::lock_guard lk(store.mu);
    if (store.conn) {
      model::Db& db = *store.conn;
      auto q = db.Prepare("SELECT MIN(bucket) FROM usage_bucket");
      if (!q) return Fail(q.error());
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (*row && !q->IsNull(0)) info.oldest_bucket = q->Int(0);
      auto poll = model::ReadSetting(db, model::kPollInterval);
      if (!poll) return Fail(poll.error());
      auto flush = model::ReadSetting(db, model::kFlushInterval);
      if (!flush) return Fail(flush.error());
      auto top = model::ReadSetting(db, model::kListTopN);
      if (!top) return Fail(top.error());
      info.poll_interval_secs = *poll;
      info.flush_interval_secs = *flush;
      info.list_top_n = *top;
    } else {
      info.poll_interval_secs = model::DefaultPollInterval();
      info.flush_interval_secs = model::DefaultFlushInterval();
      info.list_top_n = model::DefaultListTopN();
    }
  }
  info.path = DisplayPath(path);
  return info;
}

std::string StatsQueryJson(const StatsQueryResult& r) {
  json::Writer w;
  w.BeginObject().Key("totalUp").Uint(r.total_up).Key("totalDown").Uint(r.total_down);
  w.Key("uniqueCount").Uint(r.unique_count).Key("rows").BeginArray();
  for (const auto& k : r.rows) w.BeginObject().Key("key").String(k.key).Key("up").Uint(k.up).Key("down").Uint(k.down).EndObject();
  w.EndArray().Key("series").BeginArray();
  for (const auto& p : r.series) {
    w.BeginObject().Key("bucket").Int(p.bucket).Key("up").Uint(p.up).Key("down").Uint(p.down).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string StorageInfoJson(const StorageInfo& s) {
  json::Writer w;
  w.BeginObject().Key("bytes").Uint(s.bytes).Key("oldestBucket");
  if (s.oldest_bucket) {
    w.Int(*s.oldest_bucket);
  } else {
    w.Null();
  }
  w.Key("path").String(s.path).Key("pollIntervalSecs").Uint(s.poll_interval_secs);
  w.Key("flushIntervalSecs").Uint(s.flush_interval_secs).Key("listTopN").Uint(s.list_top_n).EndObject();
  return w.Take();
}

asio::awaitable<AppResult<std::string>> StatsQuery(AppHandle app, std::shared_ptr<StatsManager> mgr, StatsDim dim,
                                                   StatsRange range) {
  int64_t now = NowSecs();
  std::shared_ptr<model::StatsStore> store = mgr->store();
  // Through an optional: the pool's task needs a default-constructible result.
  std::optional<Expected<StatsQueryResult, std::string>> r;
  try {
    auto job = [store, dim, range, now] { return std::optional(RunStatsQuery(*store, dim, range, now)); };
    auto op = app->runtime().SpawnBlocking(std::move(job));
    r = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return Fail(AppError::Internal(std::string("join stats query task: ") + e.what()));
  }
  if (!*r) co_return Fail(AppError::Internal("stats store: " + r->error()));
  co_return StatsQueryJson(**r);
}

asio::awaitable<AppResult<std::string>> StatsStorageInfo(AppHandle app, std::shared_ptr<StatsManager> mgr) {
  std::string path = mgr->path();
  std::shared_ptr<model::StatsStore> store = mgr->store();
  std::optional<Expected<StorageInfo, std::string>> r;
  try {
    auto job = [store, path] { return std::optional(ReadStorageInfo(*store, path)); };
    auto op = app->runtime().SpawnBlocking(std::move(job));
    r = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return Fail(AppError::Internal(std::string("join stats storage_info task: ") + e.what()));
  }
  if (!*r) co_return Fail(AppError::Internal("stats store: " + r->error()));
  co_return StorageInfoJson(**r);
}

}  // namespace tamrix::stats
