#include "app/subscription/manager.h"

#include "app/auth/refresh.h"
#include "app/config/store.h"
#include "app/events/emitter.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "core/common/yaml/value.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tamrix::subscription {

namespace yaml = ::veltrane::yaml;

namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "veltrane_lib::subscription::config";
using RunResult = Expected<void, std::string>;

asio::awaitable<int> SleepFor(std::shared_ptr<runtime::Clock> clock, runtime::Clock::Duration d) {
  auto sleep = clock->Sleep(d);
  co_await std::move(sleep);
  co_return 0;
}

asio::awaitable<bool> Ready(runtime::ChannelReceiver<SyncRequest>* rx) {
  auto wait = rx->WaitReady();
  co_return co_await std::move(wait);
}

// A run that throws is a failed run like any other, and the worker goes on.
asio::awaitable<RunResult> GuardedRun(AppHandle app, http::ApiClient client, std::shared_ptr<SyncManager> m,
                                      SyncTrigger trigger) {
  std::string failure;
  try {
    auto run = RunSync(app, std::move(client), m, trigger);
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    failure = std::string("sync run failed: ") + e.what();
  }
  log::Error(kTarget, "sync-manager: run failed", {{"error", failure}});
  auto record = RecordSyncFailure(failure, *m);
  co_await std::move(record);
  co_return Fail(failure);
}

asio::awaitable<void> ManagerLoop(std::weak_ptr<App> weak, http::ApiClient client, std::shared_ptr<SyncManager> m,
                                  runtime::ChannelReceiver<SyncRequest> rx) {
  for (;;) {
    config::SyncInterval interval;
    {
      auto permit = co_await m->shared()->state_lock.Read();
      interval = m->shared()->state.interval;
    }
    auto sleep = SleepFor(m->clock, IntervalPeriod(interval));
    auto ready = Ready(&rx);
    auto woke = co_await (std::move(sleep) || std::move(ready));
    bool closed = false;
    std::optional<SyncRequest> req = rx.TryReceiveNow(&closed);
    if (!req && closed) {
      log::Info(kTarget, "sync-manager: shutting down (sender dropped)");
      co_return;
    }
    if (!req && woke.index() == 0 && interval == config::SyncInterval::Manual) continue;
    if (!req && woke.index() != 0) continue;
    auto app = weak.lock();
    if (!app) co_return;
    auto run = GuardedRun(app, client, m, req ? req->trigger : SyncTrigger::IntervalTimer);
    RunResult result = co_await std::move(run);
    if (req && req->reply) req->reply->Send(std::move(result));
  }
}

std::string PanelOriginOf(App& app) { return auth::PanelBaseUrl(app); }

}  // namespace

std::chrono::seconds IntervalPeriod(config::SyncInterval i) {
  switch (i) {
    case config::SyncInterval::Manual: return std::chrono::seconds(31'536'000);
    case config::SyncInterval::Hourly: return std::chrono::seconds(3'600);
    case config::SyncInterval::SixHourly: return std::chrono::seconds(21'600);
    case config::SyncInterval::Daily: return std::chrono::seconds(86'400);
  }
  return std::chrono::seconds(21'600);
}

asio::awaitable<void> EnsureStarted(AppHandle app, std::shared_ptr<SyncManager> m) {
  auto permit = co_await m->worker_lock.Lock();
  if (m->worker) co_return;
  auto [tx, rx] = runtime::MakeChannel<SyncRequest>(8);
  auto client = http::BuildApiClient(*app, PanelOriginOf(*app));
  auto task = app->runtime().SpawnAbortable(ManagerLoop(app, std::move(client), m, std::move(rx)), "sync_manager");
  m->worker.emplace(SyncWorker{std::move(tx), std::move(task)});
}

asio::awaitable<void> StopWorker(SyncManager& m) {
  auto permit = co_await m.worker_lock.Lock();
  if (!m.worker) co_return;
  runtime::TaskHandle task = m.worker->task;
  m.worker.reset();  // the slot's sender goes: the queue closes once drained
  auto join = task.Join();
  co_await std::move(join);
}

asio::awaitable<void> RequestSync(AppHandle app, SyncTrigger trigger) {
  auto m = app->state().Get<SyncManager>();
  if (!m) co_return;
  std::optional<runtime::ChannelSender<SyncRequest>> tx;
  {
    auto permit = co_await m->worker_lock.Lock();
    if (m->worker) tx.emplace(m->worker->sender);
  }
  if (!tx) co_return;
  tx->TrySendNow(SyncRequest{std::nullopt, trigger});
}

asio::awaitable<std::string> ConfigBootstrap(AppHandle app, std::shared_ptr<SyncManager> m) {
  auto start = EnsureStarted(app, m);
  co_await std::move(start);
  auto client = http::BuildApiClient(*app, PanelOriginOf(*app));
  auto run = GuardedRun(app, std::move(client), m, SyncTrigger::Bootstrap);
  (void)co_await std::move(run);
  auto snap = m->Snapshot();
  co_return (co_await std::move(snap)).ToJson();
}

asio::awaitable<AppResult<std::string>> ConfigSync(AppHandle app, std::shared_ptr<SyncManager> m) {
  std::optional<runtime::ChannelSender<SyncRequest>> tx;
  {
    auto permit = co_await m->worker_lock.Lock();
    if (m->worker) tx.emplace(m->worker->sender);
  }
  RunResult result;
  if (tx) {
    auto [reply, answer] = runtime::MakeOneShot<RunResult>();
    SyncRequest req;
    req.reply.emplace(std::move(reply));
    req.trigger = SyncTrigger::Manual;
    auto send = tx->Send(std::move(req));
    bool queued = co_await std::move(send);
    tx.reset();
    if (!queued) co_return Fail(AppError::Internal("sync manager stopped"));
    auto wait = answer.Receive();
    auto got = co_await std::move(wait);
    if (!got) co_return Fail(AppError::Internal("sync manager stopped"));
    result = std::move(*got);
  } else {
    auto client = http::BuildApiClient(*app, PanelOriginOf(*app));
    auto run = GuardedRun(app, std::move(client), m, SyncTrigger::Manual);
    result = co_await std::move(run);
  }
  if (!result) co_return Fail(AppError::Internal(result.error()));
  auto snap = m->Snapshot();
  co_return (co_await std::move(snap)).ToJson();
}

asio::awaitable<std::string> ConfigSetInterval(AppHandle app, std::shared_ptr<SyncManager> m,
                                               config::SyncInterval interval) {
  {
    auto permit = co_await m->shared()->state_lock.Write();
    m->shared()->state.interval = interval;
  }
  config::SyncSettings sync;
  sync.interval = interval;
  auto saved = config::SaveSyncSettings(*app, sync);
  if (!saved) log::Error(kTarget, "sync-settings: persist failed", {{"error", saved.error().Display()}});
  auto stop = StopWorker(*m);
  co_await std::move(stop);
  auto start = EnsureStarted(app, m);
  co_await std::move(start);
  auto first = m->Snapshot();
  events::EmitUnlessExiting(*app, "config:settings-changed", (co_await std::move(first)).ToJson());
  auto second = m->Snapshot();
  co_return (co_await std::move(second)).ToJson();
}

asio::awaitable<void> ShutdownConfigSync(AppHandle app) {
  auto m = app->state().Get<SyncManager>();
  if (m) {
    auto stop = StopWorker(*m);
    co_await std::move(stop);
  }
  auto reset = ResetAndRemove(app, m.get());
  co_await std::move(reset);
}

asio::awaitable<AppResult<std::string>> ConfigGetNormalizedRawYaml(std::shared_ptr<SyncManager> m) {
  auto read = m->CurrentRawYaml();
  auto raw = co_await std::move(read);
  if (!raw) co_return std::string("null");
  auto tree = yaml::Parse(*raw, {.mode = yaml::Mode::kRoundTrip});
  if (!tree) co_return Fail(AppError::Internal(tree.error().Message()));
  auto text = yaml::TryWrite(*tree);
  if (!text) co_return Fail(AppError::Internal(text.error().Message()));
  co_return json::Quote(*text);
}

}  // namespace tamrix::subscription
