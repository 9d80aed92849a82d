// The read side of the statistics: totals, the busiest keys, the reserved
// rows and a series for one dimension and range (`stats_query`), and the
// size and place of "stats.db" with the settings (`stats_storage_info`).
// Every query runs on the blocking pool under the store lock.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"
#include "app/stats/manager.h"
#include "app/stats/poller.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::stats {

inline constexpr std::array<std::string_view, 4> kDimNames = {"domain", "app", "node", "rule"};
inline constexpr std::array<std::string_view, 4> kRangeNames = {"24h", "7d", "30d", "90d"};

enum class StatsRange { Day, Week, Month, Quarter };
struct RangeSpec {
  int64_t window, step;
};
RangeSpec RangeOf(StatsRange r);

struct KeyUsage {
  std::string key;
  uint64_t up = 0, down = 0;
};
struct SeriesPoint {
  int64_t bucket = 0;
  uint64_t up = 0, down = 0;
};
struct StatsQueryResult {
  uint64_t total_up = 0, total_down = 0, unique_count = 0;
  std::vector<KeyUsage> rows;
  std::vector<SeriesPoint> series;
};
struct StorageInfo {
  uint64_t bytes = 0;
  std::optional<int64_t> oldest_bucket;
  std::string path;
  uint64_t poll_interval_secs = 0, flush_interval_secs = 0, list_top_n = 0;
};

// The blocking jobs; the error is the store's description.
Expected<StatsQueryResult, std::string> RunStatsQuery(model::StatsStore& store, StatsDim dim, StatsRange range,
                                                      int64_t now);
Expected<StorageInfo, std::string> ReadStorageInfo(model::StatsStore& store, const std::string& path);

std::string StatsQueryJson(const StatsQueryResult& r);
std::string StorageInfoJson(const StorageInfo& s);

asio::awaitable<AppResult<std::string>> StatsQuery(AppHandle app, std::shared_ptr<StatsManager> mgr, StatsDim dim,
                                                   StatsRange range);
asio::awaitable<AppResult<std::string>> StatsStorageInfo(AppHandle app, std::shared_ptr<StatsManager> mgr);

}  // namespace tamrix::stats
