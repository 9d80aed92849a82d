// The subscription status records: the service's status answer, its plan,
// the envelope of the status route, the snapshot handed to the web UI and
// the record sealed into "availability.bin". Written compactly with every
// member present; read leniently about missing and unknown keys and
// strictly about value types (no conversions, duplicates refused).
#pragma once

#include "app/json/reader.h"
#include "app/result/expected.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::subscription {

struct PlanItem {
  int64_t id = 0;
  std::string name;
  std::vector<int32_t> price_types;
  bool operator==(const PlanItem&) const = default;
};

struct SubscribeData {
  std::optional<PlanItem> plan;
  std::optional<int32_t> reset_day;
  bool is_available = false;
  bool is_traffic_depleted = false;
  bool is_expired = false;
  bool is_suspend = false;
  std::optional<int64_t> suspend_type;
  std::optional<int64_t> recovery_at;  // Unix seconds
  std::optional<int64_t> expired_at;
  int64_t u = 0;
  int64_t d = 0;
  int64_t quota_bytes = 0;
  int64_t temp_quota_bytes = 0;
  bool operator==(const SubscribeData&) const = default;

  // Available, not depleted, not suspended; expiry alone does not count.
  bool Usable() const { return is_available && !is_traffic_depleted && !is_suspend; }
};

struct AvailabilitySnapshot {
  std::optional<SubscribeData> data;
  std::optional<int64_t> last_checked_at_ms;
  std::optional<std::string> last_error;
  bool operator==(const AvailabilitySnapshot&) const = default;
};

struct CachedSnapshot {
  int64_t checked_at_ms = 0;
  SubscribeData data;
  bool operator==(const CachedSnapshot&) const = default;
};

void SerializeSubscribeData(std::string& out, const SubscribeData& d);
void SerializeAvailabilitySnapshot(std::string& out, const AvailabilitySnapshot& s);
std::string AvailabilitySnapshotJson(const AvailabilitySnapshot& s);
std::string SerializeCachedSnapshot(int64_t checked_at_ms, const SubscribeData& d);

// Readers of an already parsed value; the error names the member at fault
// or the record expected ("struct SubscribeData").
Expected<SubscribeData, json::Error> DeserializeSubscribeData(const boost::json::value& v);
Expected<std::optional<PlanItem>, json::Error> DeserializePlanItem(const boost::json::value& v);

// Whole texts: nothing but white space may follow the record.
Expected<SubscribeData, json::Error> DecodeSubscribeResponse(std::string_view body);
Expected<CachedSnapshot, json::Error> DeserializeCachedSnapshot(std::string_view text);

// What the status route hands the client: `data` of the envelope.
struct SubscribeResponse {
  SubscribeData data;
  static Expected<SubscribeResponse, json::Error> FromJSON(std::string_view body);
};

}  // namespace tamrix::subscription
