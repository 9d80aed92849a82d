// The readers of the engine's streamed routes that feed the web UI's live
// views: "/traffic" becomes "telemetry:traffic" events, "/logs?level=..."
// becomes "telemetry:log" events. A reader runs while the engine runs: it
// checks the supervisor before every connection, reconnects 1 s after a
// stream ends or fails, and ends when the engine is found not running. At
// most one reader of each kind is kept, in TelemetryState.
#pragma once

#include "app/runtime/task.h"
#include "app/shell/app.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tamrix::telemetry {

// Registered at set-up with both slots empty.
struct TelemetryState {
  std::mutex traffic_mu;
  runtime::TaskHandle traffic;
  std::mutex logs_mu;
  runtime::TaskHandle logs;
  std::string logs_level;
};

// The commands: each returns at once and never fails.
void TelemetryTrafficStart(const AppHandle& app, TelemetryState& t);
void TelemetryTrafficStop(TelemetryState& t);
// Starts a log reader for the normalized level unless one runs for it.
void TelemetryLogsStart(const AppHandle& app, TelemetryState& t, std::string_view level);
void TelemetryLogsStop(TelemetryState& t);

// "debug", "info", "warning" ("warn" too) and "error" as the engine names
// them; anything else is "info".
std::string_view NormalizeLogLevel(std::string_view level);
// "CONN" for "[TCP]" and "[UDP]", "DNS" for "[DNS]", else "SYS".
std::string_view LogKind(std::string_view payload);
// The event payload of one "/logs" line, or nothing for a line that is not
// a log record: {"level":..., "kind":..., "msg":...}.
std::optional<std::string> EngineLogLineJson(std::string_view line);

// The reader tasks; they hold the application weakly.
asio::awaitable<void> RunTrafficReader(std::weak_ptr<App> app);
asio::awaitable<void> RunLogReader(std::weak_ptr<App> app, std::string level);

}  // namespace tamrix::telemetry
