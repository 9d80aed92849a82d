#include "app/atomicfile/atomicfile.h"
#include "app/kernel/supervisor.h"
#include "app/kernel/takeover.h"
#include "app/kernel_api/client.h"
#include "app/kernel_api/configs.h"
#include "app/kernel_api/race.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/reload/reload.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tamrix::reload {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "veltrane_lib::reload";

// The takeover's lock, or one of our own while no takeover is registered,
// so that two applies never overlap.
runtime::AsyncMutex& TakeoverLock(const std::shared_ptr<kernel::TakeoverLink>& link) {
  static runtime::AsyncMutex fallback;
  return link ? link->Lock() : fallback;
}

// Waits until the new engine runs or the instance fails.
asio::awaitable<AppResult<void>> AwaitRunning(runtime::WatchReceiver<kernel::KernelState> rx) {
  for (;;) {
    auto state = rx.BorrowAndUpdate();
    if (state.kind == kernel::StateKind::Running) co_return AppResult<void>();
    if (state.kind == kernel::StateKind::Failed) co_return Fail(AppError::Kernel(state.error));
    const bool ok = co_await rx.Changed();
    if (!ok) co_return Fail(AppError::Kernel("kernel supervisor gone"));
  }
}

asio::awaitable<AppResult<void>> Restart(AppHandle app, std::shared_ptr<kernel::Supervisor> sup,
                                         std::chrono::milliseconds deadline) {
  co_await kernel::SupervisorStop(*sup);
  auto start = kernel::SupervisorStart(*sup, app);
  auto started = co_await std::move(start);
  if (!started) co_return Fail(std::move(started).error());
  auto rx = co_await kernel::SupervisorSubscribe(*sup);
  auto race = kernel_api::AsOptional(AwaitRunning(std::move(rx))) || kernel_api::Sleep(deadline);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return Fail(AppError::Kernel("kernel did not become ready within the startup deadline"));
  co_return std::move(*std::get<0>(r));
}

asio::awaitable<AppResult<void>> HotReload(AppHandle app, kernel_api::ControlPipe pipe) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return Fail(AppError::Path(work.error()));
  std::string file = *work + "/subscribe.yaml";
  json::Writer body;
  body.BeginObject().Key("path").String(file).EndObject();
  auto req = kernel_api::NewSelectRequest("/configs", body.Take());
  if (!req) co_return Fail(std::move(req).error());
  auto call = kernel_api::ControllerCall(std::move(pipe), std::move(req).value());
  auto answer = co_await std::move(call);
  if (!answer) co_return Fail(std::move(answer).error());
  co_return kernel_api::CheckControllerStatus("PUT /configs (reload " + file + ")", answer->status, answer->body);
}

}  // namespace

asio::awaitable<AppResult<events::ReloadOutcome>> ReloadKernelConfig(AppHandle app, ReloadChange change,
                                                                      std::chrono::milliseconds restart_deadline) {
  events::ReloadOutcome out;
  const bool restart = IsEngineSectionChange(change);
  out.strategy = restart ? 1 : 0;
  out.source = change.kind == ReloadChange::Kind::Subscription ? 0 : 1;
  auto sup = app->state().Get<kernel::Supervisor>();
  if (!sup) co_return out;
  auto status = co_await kernel::SupervisorStatus(*sup);
  if (status.state.kind == kernel::StateKind::Starting) {
    // The engine reads the file as it starts: unless it changed since the
    // launch, it is what the engine gets.
    auto work = paths::WorkDir(*app);
    if (!work) co_return Fail(AppError::Path(work.error()));
    auto text = atomicfile::ReadWhole(*work + "/subscribe.yaml");
    std::optional<std::string> now;
    if (text) now = std::move(text).value();
    if (now == kernel::SupervisorLaunchedConfig(*sup)) co_return out;
    auto rx = co_await kernel::SupervisorSubscribe(*sup);
    auto race = kernel_api::AsOptional(AwaitRunning(std::move(rx))) || kernel_api::Sleep(restart_deadline);
    auto r = co_await std::move(race);
    if (r.index() == 1) co_return out;
    if (!*std::get<0>(r)) co_return out;
  } else if (status.state.kind != kernel::StateKind::Running) {
    co_return out;
  }

  auto pipe = kernel_api::ControlPipe::ForApp(*app);
  auto link = app->state().Get<kernel::TakeoverLink>();
  // Held across the whole engine interaction, from reading TUN to restoring it.
  auto lock = co_await TakeoverLock(link).Lock();

  bool tun_was_on = false;
  auto get = kernel_api::GetConfigs(pipe);
  auto live = co_await std::move(get);
  if (live) {
    tun_was_on = live->tun && live->tun->enable;
  } else {
    log::Warn(kTarget, "reload: failed to read live TUN state before reload", {{"error", live.error().Display()}});
  }

  if (restart) {
    auto r = Restart(app, sup, restart_deadline);
    auto done = co_await std::move(r);
    if (!done) co_return Fail(std::move(done).error());
  } else {
    auto r = HotReload(app, pipe);
    auto done = co_await std::move(r);
    if (!done) co_return Fail(std::move(done).error());
  }

  if (tun_was_on) {
    auto enable = kernel::EnableTun(*sup, pipe);
    auto restored = co_await std::move(enable);
    if (!restored) {
      log::Error(kTarget, "reload: failed to restore TUN enable", {{"error", restored.error().Display()}});
      out.tun_restore_failed = true;
      if (link && link->TunActive()) co_await link->TunLost(app, restored.error().Display());
    }
  }
  out.applied = true;
  co_return out;
}

}  // namespace tamrix::reload
