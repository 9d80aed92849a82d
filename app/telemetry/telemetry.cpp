#include "app/telemetry/telemetry.h"

#include "app/events/emitter.h"
#include "app/json/writer.h"
#include "app/kernel/supervisor.h"
#include "app/kernel_api/client.h"
#include "app/kernel_api/lines.h"
#include "app/logging/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace tamrix::telemetry {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::telemetry";
constexpr std::chrono::seconds kReconnectDelay{1};

struct ReaderTexts {
  std::string_view not_running, ended, failed;
};

// The loop both readers run around one stream at a time.
asio::awaitable<void> ReadWhileRunning(std::weak_ptr<App> weak, std::string path, kernel_api::LineHandler on_line,
                                       ReaderTexts texts) {
  kernel_api::ControlPipe pipe;
  if (auto app = weak.lock()) pipe = kernel_api::ControlPipe::ForApp(*app);
  for (;;) {
    bool running = false;
    if (auto app = weak.lock()) {
      if (auto sup = app->state().Get<kernel::Supervisor>()) {
        auto status = co_await kernel::SupervisorStatus(*sup);
        running = status.state.kind == kernel::StateKind::Running;
      }
    }
    if (!running) {
      log::Debug(kTarget, texts.not_running);
      co_return;
    }
    auto stream = kernel_api::RunControlStream(pipe, path, on_line);
    auto r = co_await std::move(stream);
    // An aborted reader leaves without a word.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (r) {
      log::Debug(kTarget, texts.ended);
    } else {
      log::Debug(kTarget, texts.failed, {{"error", r.error().Display()}});
    }
    asio::steady_timer t(co_await asio::this_coro::executor, kReconnectDelay);
    co_await t.async_wait(asio::use_awaitable);
  }
}

void Emit(const std::weak_ptr<App>& weak, std::string_view name, std::string_view payload) {
  if (auto app = weak.lock()) events::EmitUnlessExiting(*app, name, payload);
}

}  // namespace

std::string_view NormalizeLogLevel(std::string_view level) {
  if (level == "debug" || level == "info" || level == "error") return level;
  if (level == "warn" || level == "warning") return "warning";
  return "info";
}

std::string_view LogKind(std::string_view payload) {
  auto head = payload.substr(0, 5);
  if (head == "[TCP]" || head == "[UDP]") return "CONN";
  if (head == "[DNS]") return "DNS";
  return "SYS";
}

std::optional<std::string> EngineLogLineJson(std::string_view line) {
  auto w = kernel_api::DecodeWire(line);
  if (!w) return std::nullopt;
  json::Writer out;
  out.BeginObject();
  out.Key("level").String(w->type == "warning" ? "warn" : w->type);
  out.Key("kind").String(LogKind(w->payload));
  out.Key("msg").String(w->payload);
  out.EndObject();
  return out.Take();
}

asio::awaitable<void> RunTrafficReader(std::weak_ptr<App> app) {
  kernel_api::LineHandler on_line = [app](std::string line) {
    if (auto f = kernel_api::DecodeTrafficFrame(line)) Emit(app, "telemetry:traffic", kernel_api::TrafficPayloadJson(*f));
  };
  std::string path = "/traffic";
  ReaderTexts texts{"telemetry: kernel not running; traffic reader exiting",
                    "telemetry: traffic stream ended; reconnecting", "telemetry: traffic stream failed; reconnecting"};
  co_await ReadWhileRunning(std::move(app), std::move(path), std::move(on_line), texts);
}

asio::awaitable<void> RunLogReader(std::weak_ptr<App> app, std::string level) {
  kernel_api::LineHandler on_line = [app](std::string line) {
    if (auto payload = EngineLogLineJson(line)) Emit(app, "telemetry:log", *payload);
  };
  std::string path = "/logs?level=" + level;
  ReaderTexts texts{"telemetry: kernel not running; log reader exiting", "telemetry: log stream ended; reconnecting",
                    "telemetry: log stream failed; reconnecting"};
  co_await ReadWhileRunning(std::move(app), std::move(path), std::move(on_line), texts);
}

void TelemetryTrafficStart(const AppHandle& app, TelemetryState& t) {
  std::lock_guard lk(t.traffic_mu);
  if (t.traffic && !t.traffic.IsFinished()) return;
  t.traffic = app->runtime().SpawnAbortable(RunTrafficReader(app), "telemetry_traffic");
}

void TelemetryTrafficStop(TelemetryState& t) {
  std::lock_guard lk(t.traffic_mu);
  auto h = std::move(t.traffic);
  t.traffic = runtime::TaskHandle();
  if (h) h.Abort();
}

void TelemetryLogsStart(const AppHandle& app, TelemetryState& t, std::string_view level) {
  std::string normalized(NormalizeLogLevel(level));
  std::lock_guard lk(t.logs_mu);
  if (t.logs && !t.logs.IsFinished() && t.logs_level == normalized) return;
  if (t.logs) t.logs.Abort();
  t.logs = app->runtime().SpawnAbortable(RunLogReader(app, normalized), "telemetry_logs");
  t.logs_level = std::move(normalized);
}

void TelemetryLogsStop(TelemetryState& t) {
  std::lock_guard lk(t.logs_mu);
  auto h = std::move(t.logs);
  t.logs = runtime::TaskHandle();
  t.logs_level.clear();
  if (h) h.Abort();
}

}  // namespace tamrix::telemetry
