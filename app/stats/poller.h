// The statistics poller: the only writer of traffic into "stats.db". Every
// poll it reads the engine's connection list, turns the growth of each
// connection's byte counters into usage per key in four dimensions and adds
// it to a table in memory; every flush adds that table to `usage_bucket` in
// one transaction; every six hours old buckets are pruned and the tail of
// each past day's domain list is folded into "__other__".
#pragma once

#include <functional>

#include "app/kernel_api/pipe.h"
#include "app/kernel_api/records.h"
#include "app/runtime/asio.h"
#include "app/runtime/watch.h"
#include "app/stats/model/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tamrix::stats {

// Stored as the integer of column `dim`.
enum class StatsDim : uint8_t { Domain = 0, App = 1, Node = 2, Rule = 3 };
inline constexpr int64_t BucketWidth(StatsDim d) { return d == StatsDim::Domain ? 86400 : 3600; }

inline constexpr std::string_view kUnclassified = "__unclassified__";
inline constexpr std::string_view kOther = "__other__";

struct BucketKey {
  uint8_t dim = 0;
  int64_t bucket = 0;
  std::string key;
  bool operator==(const BucketKey&) const = default;
};
struct BucketKeyHash {
  size_t operator()(const BucketKey& k) const noexcept;
};
struct Usage {
  uint64_t up = 0, down = 0;
};
using Pending = std::unordered_map<BucketKey, Usage, BucketKeyHash>;

struct Counters {
  uint64_t up = 0, down = 0;
  uint64_t poll = 0;  // the poll that last listed the connection
};

struct PollerState {
  Pending pending;
  std::unordered_map<std::string, Counters> last_counters;
  uint64_t polls = 0;
  uint64_t last_upload_total = 0, last_download_total = 0;
  bool has_baseline = false;
  // What the connections grew beyond the totals (negative): the engine
  // reads its totals first, so its connections may be ahead of them by what
  // came in meanwhile. Carried to the next poll rather than booked.
  int64_t ahead_up = 0, ahead_down = 0;
  // The engine's closing number of the last reply: the next poll asks for
  // the connections closed after it. None until a reply gave one.
  std::optional<uint64_t> closed_seq;
};

// One successful poll at wall-clock second now (UTC).
void PollStep(PollerState& st, const kernel_api::ConnectionsSnapshot& snap, int64_t now);

// Adds pending to the store in one transaction and empties it. A failure is
// rolled back, logged ("stats flush failed") and the sums go back into
// pending for the next flush; a closed store drops them.
void FlushPending(model::StatsStore& store, Pending& pending);

// Retention (every dimension) and folding of past days' domains beyond 300.
void RunMaintenance(model::StatsStore& store, int64_t now);

// The wall clock in whole seconds, 0 before 1970.
int64_t NowSecs();

struct PollerConfig {
  std::shared_ptr<model::StatsStore> store;
  kernel_api::ControlPipe pipe;
  uint64_t poll_secs = 2, flush_secs = 30;
  // Told after each successful poll (the first sets the baseline).
  std::function<void()> polled;
};

// Runs until the stop flag is raised or its sender is gone, then flushes
// once more and ends.
asio::awaitable<void> RunPoller(PollerConfig cfg, runtime::WatchReceiver<bool> stop);

}  // namespace tamrix::stats
