#include "app/stats/poller.h"

#include "app/kernel_api/race.h"
#include "app/kernel_api/tables.h"
#include "app/logging/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace tamrix::stats {
namespace {

using namespace asio::experimental::awaitable_operators;
using kernel_api::ConnectionEntry;

constexpr std::string_view kTarget = "veltrane_lib::stats";

constexpr std::string_view kUpsert =
    "INSERT INTO usage_bucket (dim, bucket, key, up, down)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(dim, bucket, key)\n"
    "DO UPDATE SET up = up + excluded.up, down = down + excluded.down";

constexpr std::string_view kFoldSelect =
    "SELECT key FROM usage_bucket\n"
    "WHERE dim = ?1 AND bucket = ?2 AND key NOT LIKE '\\_\\_%' ESCAPE '\\'\n"
    "ORDER BY (up + down) DESC\n"
    "LIMIT -1 OFFSET ?3";

constexpr std::string_view kFoldInsert =
    "INSERT INTO usage_bucket (dim, bucket, key, up, down)\n"
    "SELECT dim, bucket, ?3, up, down FROM usage_bucket\n"
    "WHERE dim = ?1 AND bucket = ?2 AND key = ?4\n"
    "ON CONFLICT(dim, bucket, key)\n"
    "DO UPDATE SET up = up + excluded.up, down = down + excluded.down";

constexpr int64_t kFoldKeep = 300;

std::string DomainKey(const ConnectionEntry& e) {
  if (!e.metadata.host.empty()) return e.metadata.host;
  if (!e.metadata.destination_ip.empty()) return e.metadata.destination_ip;
  return "unknown";
}

std::string AppKey(const ConnectionEntry& e) { return e.metadata.process.empty() ? "unknown" : e.metadata.process; }

std::string NodeKey(const ConnectionEntry& e) {
  if (!e.chains.empty() && !e.chains.front().empty()) return e.chains.front();
  if (e.rule == "DIRECT" || e.rule == "REJECT") return e.rule;
  return "unknown";
}

std::string RuleKey(const ConnectionEntry& e) {
  if (e.rule.empty()) return "unknown";
  if (e.rule_payload.empty()) return e.rule;
  return e.rule + "," + e.rule_payload;
}

void Add(Pending& p, StatsDim dim, int64_t now, std::string key, uint64_t up, uint64_t down) {
  int64_t w = BucketWidth(dim);
  auto& u = p[BucketKey{static_cast<uint8_t>(dim), now - now % w, std::move(key)}];
  u.up += up;
  u.down += down;
}

void Merge(Pending& into, Pending&& from) {
  for (auto& [k, v] : from) {
    auto& u = into[k];
    u.up += v.up;
    u.down += v.down;
  }
}

Expected<void, std::string> WriteAll(model::Db& db, const Pending& sums) {
  if (auto r = db.Exec("BEGIN DEFERRED"); !r) return r;
  auto q = db.Cached(kUpsert);
  if (!q) return Fail(q.error());
  for (const auto& [k, v] : sums) {
    auto r = (*q)->Bind(1, int64_t{k.dim})
                 .Bind(2, k.bucket)
                 .Bind(3, k.key)
                 .Bind(4, static_cast<int64_t>(v.up))
                 .Bind(5, static_cast<int64_t>(v.down))
                 .Run();
    if (!r) return r;
  }
  return db.Exec("COMMIT");
}

Expected<void, std::string> FoldBucket(model::Db& db, int64_t bucket) {
  auto sel = db.Cached(kFoldSelect);
  if (!sel) return Fail(sel.error());
  (*sel)->Bind(1, int64_t{0}).Bind(2, bucket).Bind(3, kFoldKeep);
  std::vector<std::string> keys;
  for (;;) {
    auto row = (*sel)->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    keys.push_back((*sel)->Text(0));
  }
  (*sel)->Reset();
  if (keys.empty()) return {};
  if (auto r = db.Exec("BEGIN DEFERRED"); !r) return r;
  auto ins = db.Cached(kFoldInsert);
  if (!ins) return Fail(ins.error());
  auto del = db.Cached("DELETE FROM usage_bucket WHERE dim = ?1 AND bucket = ?2 AND key = ?3");
  if (!del) return Fail(del.error());
  for (const auto& k : keys) {
    if (auto r = (*ins)->Bind(1, int64_t{0}).Bind(2, bucket).Bind(3, kOther).Bind(4, k).Run(); !r) return r;
    if (auto r = (*del)->Bind(1, int64_t{0}).Bind(2, bucket).Bind(3, k).Run(); !r) return r;
  }
  return db.Exec("COMMIT");
}

void RollbackIfOpen(model::Db& db) {
  if (db.InTransaction()) (void)db.Exec("ROLLBACK");
}

}  // namespace

size_t BucketKeyHash::operator()(const BucketKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.key);
  h ^= std::hash<int64_t>{}(k.bucket) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h ^ (static_cast<size_t>(k.dim) << 1);
}

void PollStep(PollerState& st, const kernel_api::ConnectionsSnapshot& snap, int64_t now) {
  bool count = st.has_baseline && snap.upload_total >= st.last_upload_total &&
               snap.download_total >= st.last_download_total;
  uint64_t poll = ++st.polls;
  // A closing number that went back is another engine: its closings are
  // not the ones counted from.
  const bool same_engine = st.closed_seq && snap.closed_seq && *snap.closed_seq >= *st.closed_seq;
  st.closed_seq = snap.closed_seq;
  if (!count || (snap.closed_seq && !same_engine)) {
    // First poll, or the engine's totals went down (a restart): a baseline.
    st.last_counters.clear();
    for (const auto& e : snap.connections) st.last_counters[e.id] = {e.upload, e.download, poll};
    st.last_upload_total = snap.upload_total;
    st.last_download_total = snap.download_total;
    st.has_baseline = true;
    st.ahead_up = st.ahead_down = 0;
    return;
  }
  uint64_t sum_up = 0, sum_down = 0;
  size_t listed = 0;
  // Growth since the last poll that listed it (all of it for one not
  // listed before) goes to the connection's keys.
  auto attribute = [&](const ConnectionEntry& e, const Counters* last) {
    uint64_t prev_up = last ? last->up : 0, prev_down = last ? last->down : 0;
    if (e.upload < prev_up) prev_up = 0;
    if (e.download < prev_down) prev_down = 0;
    if (e.upload == prev_up && e.download == prev_down) return;
    uint64_t du = e.upload - prev_up, dd = e.download - prev_down;
    sum_up += du;
    sum_down += dd;
    Add(st.pending, StatsDim::Domain, now, DomainKey(e), du, dd);
    Add(st.pending, StatsDim::App, now, AppKey(e), du, dd);
    Add(st.pending, StatsDim::Node, now, NodeKey(e), du, dd);
    Add(st.pending, StatsDim::Rule, now, RuleKey(e), du, dd);
  };
  for (const auto& e : snap.connections) {
    auto [it, fresh] = st.last_counters.try_emplace(e.id);
    Counters& last = it->second;
    if (last.poll != poll) ++listed;
    Counters before = last;
    last = {e.upload, e.download, poll};
    attribute(e, fresh ? nullptr : &before);
  }
  // The connections that closed since the last reply, with their last
  // bytes; each is in one reply's closed list only. One listed open in this
  // same reply is counted up to its open figures above.
  for (const auto& e : snap.closed) {
    auto it = st.last_counters.find(e.id);
    if (it == st.last_counters.end()) {
      attribute(e, nullptr);
      continue;
    }
    if (it->second.poll == poll) --listed;
    Counters before = it->second;
    st.last_counters.erase(it);
    attribute(e, &before);
  }
  // The totals' growth that no connection took is the engine's own, once
  // what the connections ran ahead last time is paid back.
  const int64_t r_up =
      static_cast<int64_t>(snap.upload_total - st.last_upload_total) - static_cast<int64_t>(sum_up) + st.ahead_up;
  const int64_t r_down = static_cast<int64_t>(snap.download_total - st.last_download_total) -
                         static_cast<int64_t>(sum_down) + st.ahead_down;
  st.ahead_up = std::min<int64_t>(r_up, 0);
  st.ahead_down = std::min<int64_t>(r_down, 0);
  if (r_up > 0 || r_down > 0) {
    for (auto d : {StatsDim::Domain, StatsDim::App, StatsDim::Node, StatsDim::Rule}) {
      Add(st.pending, d, now, std::string(kUnclassified), static_cast<uint64_t>(std::max<int64_t>(r_up, 0)),
          static_cast<uint64_t>(std::max<int64_t>(r_down, 0)));
    }
  }
  st.last_upload_total = snap.upload_total;
  st.last_download_total = snap.download_total;
  // Ids this list does not hold are forgotten.
  if (st.last_counters.size() != listed) {
    std::erase_if(st.last_counters, [poll](const auto& kv) { return kv.second.poll != poll; });
  }
}

void FlushPending(model::StatsStore& store, Pending& pending) {
  if (pending.empty()) return;
  Pending sums = std::move(pending);
  pending = Pending();
  std::lock_guard lk(store.mu);
  if (!store.conn) return;
  auto r = WriteAll(*store.conn, sums);
  if (r) return;
  RollbackIfOpen(*store.conn);
  log::Warn(kTarget, "stats flush failed", {{"error", r.error()}});
  // Rolled back, so nothing of it counts yet: the next flush tries again.
  Merge(pending, std::move(sums));
}

void RunMaintenance(model::StatsStore& store, int64_t now) {
  std::lock_guard lk(store.mu);
  if (!store.conn) return;
  model::Db& db = *store.conn;
  int64_t days = static_cast<int64_t>(model::DefaultRetentionDays());
  if (auto del = db.Prepare("DELETE FROM usage_bucket WHERE bucket < ?1")) (void)del->Bind(1, now - days * 86400).Run();
  int64_t today = now - now % 86400;
  auto q = db.Prepare("SELECT DISTINCT bucket FROM usage_bucket WHERE dim = ?1 AND bucket < ?2");
  if (!q) return;
  q->Bind(1, int64_t{0}).Bind(2, today);
  std::vector<int64_t> buckets;
  for (;;) {
    auto row = q->Step();
    if (!row) return;
    if (!*row) break;
    buckets.push_back(q->Int(0));
  }
  for (int64_t b : buckets) {
    if (!FoldBucket(db, b)) {
      RollbackIfOpen(db);
      return;
    }
  }
}

int64_t NowSecs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

asio::awaitable<void> RunPoller(PollerConfig cfg, runtime::WatchReceiver<bool> stop) {
  using Clock = std::chrono::steady_clock;
  enum Event { kPoll, kFlush, kMaintenance, kStop };
  const Clock::duration periods[3] = {std::chrono::seconds(cfg.poll_secs), std::chrono::seconds(cfg.flush_secs),
                                      std::chrono::hours(6)};
  auto start = Clock::now();
  Clock::time_point next[3] = {start, start, start};
  PollerState st;
  std::mt19937 rng(std::random_device{}());
  bool stopping = false;
  for (;;) {
    auto now = Clock::now();
    std::vector<Event> ready;
    for (int i = 0; i < 3; ++i) {
      if (next[i] <= now) ready.push_back(static_cast<Event>(i));
    }
    if (stopping || stop.Borrow()) ready.push_back(kStop);
    if (ready.empty()) {
      auto wake = std::min({next[0], next[1], next[2]});
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + std::chrono::milliseconds(1);
      auto race = stop.Changed() || kernel_api::Sleep(wait);
      auto r = co_await std::move(race);
      // A raised flag or a sender gone: either stops the task.
      if (r.index() == 0) stopping = true;
      continue;
    }
    Event e = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
    if (e == kStop) break;
    // Missed ticks are delivered back to back: each deadline is the last plus the period.
    next[e] += periods[e];
    if (e == kPoll) {
      // Asked with the last closing number (0 at first), so the reply holds
      // every connection that closed since, with its last bytes.
      auto snap = co_await kernel_api::GetConnections(cfg.pipe, st.closed_seq.value_or(0));
      if (snap) {
        PollStep(st, *snap, NowSecs());
        if (cfg.polled) cfg.polled();
      }
    } else if (e == kFlush) {
      FlushPending(*cfg.store, st.pending);
    } else {
      RunMaintenance(*cfg.store, NowSecs());
    }
  }
  FlushPending(*cfg.store, st.pending);
}

}  // namespace tamrix::stats
