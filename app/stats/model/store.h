// "stats.db": the shared store handle (one lock around an optional open
// connection), its opening, the `meta` table and the statistics settings
// with their defaults, environment overrides and bounds.
#pragma once

#include "app/result/expected.h"
#include "app/stats/model/db.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::stats::model {

// Every statement on the connection runs under mu. Once open, the
// connection stays until the last holder of the store lets it go.
struct StatsStore {
  std::mutex mu;
  std::unique_ptr<Db> conn;
};

// Under the store lock: opens path, sets WAL and NORMAL, creates the tables
// and the schema version. The error is the wrapper's description. An open
// store returns at once.
Expected<void, std::string> OpenStore(StatsStore& store, const std::string& path);

// The stored text, or none when the key is not set.
Expected<std::optional<std::string>, std::string> MetaGet(Db& db, std::string_view key);
Expected<void, std::string> MetaSet(Db& db, std::string_view key, std::string_view value);

// One optional "+" then ASCII digits, fitting 64 bits; nothing else.
std::optional<uint64_t> DecodeSetting(std::string_view text);

struct SettingSpec {
  std::string_view key;     // in `meta`; empty for retention
  std::string_view suffix;  // of VELTRANE_CONFIG_STATS_
  uint64_t builtin, min, max;
  uint64_t Clamp(uint64_t v) const { return v < min ? min : v > max ? max : v; }
};
inline constexpr SettingSpec kPollInterval{"poll_interval_secs", "POLL_INTERVAL_SECS", 2, 1, 60};
inline constexpr SettingSpec kFlushInterval{"flush_interval_secs", "FLUSH_INTERVAL_SECS", 30, 5, 300};
inline constexpr SettingSpec kListTopN{"list_top_n", "TOP_N", 15, 5, 100};
inline constexpr SettingSpec kRetentionDays{"", "RETENTION_DAYS", 90, 1, 3650};

// The environment variable (trimmed, bounded) or the built-in default; a
// value that does not decode is logged ("invalid stats env default;
// keeping fallback") and the built-in default used.
uint64_t DefaultSetting(const SettingSpec& spec);
// The stored value bounded, or DefaultSetting when unset or undecodable.
Expected<uint64_t, std::string> ReadSetting(Db& db, const SettingSpec& spec);

inline uint64_t DefaultPollInterval() { return DefaultSetting(kPollInterval); }
inline uint64_t DefaultFlushInterval() { return DefaultSetting(kFlushInterval); }
inline uint64_t DefaultListTopN() { return DefaultSetting(kListTopN); }
inline uint64_t DefaultRetentionDays() { return DefaultSetting(kRetentionDays); }

}  // namespace tamrix::stats::model
