// Delay tests: the engine fetches a test URL through one proxy (GET
// "/proxies/<name>/delay") or through every member of a group (GET
// "/group/<name>/delay"); the application only asks and passes the delays
// on. Each exchange may take the test's time-out plus 3 s.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel_api/pipe.h"
#include "app/kernel_api/records.h"
#include "app/runtime/asio.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tamrix::proxies {

inline constexpr std::string_view kDefaultDelayUrl = "https://www.gstatic.com/generate_204";
inline constexpr uint32_t kDefaultDelayTimeoutMs = 5000;

struct LatencySettings {
  std::string url{kDefaultDelayUrl};
  uint32_t timeout_ms = kDefaultDelayTimeoutMs;

  // The exchange's limit: the time-out plus 3 s.
  std::chrono::milliseconds Limit() const { return std::chrono::milliseconds(timeout_ms + 3000ull); }
};

// From the web UI's "kelvan" section ("delayUrl", "delayTimeout"); whatever
// is unusable takes its default.
LatencySettings LatencySettingsFrom(const std::optional<boost::json::value>& kelvan);

// "/proxies/<name>/delay?url=<url>&timeout=<ms>", each piece encoded.
std::string ProxyDelayPath(std::string_view name, const LatencySettings& s);
std::string GroupDelayPath(std::string_view group, const LatencySettings& s);

// The delay of one proxy; 0 when the engine answers 408 or 503.
asio::awaitable<AppResult<int64_t>> TestProxyDelay(kernel_api::ControlPipe pipe, std::string name,
                                                   LatencySettings s);
// The delays of a group's members as the engine lists them.
asio::awaitable<AppResult<kernel_api::GroupDelayMap>> TestGroupDelay(kernel_api::ControlPipe pipe, std::string group,
                                                                     LatencySettings s);

}  // namespace tamrix::proxies
