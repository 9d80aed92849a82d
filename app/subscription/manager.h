// The sync manager's worker and the bodies of the configuration commands.
// The worker performs one run at a time: when its timer expires (a full
// period after the end of the last run; manual sleeps 365 days and runs
// nothing) or when a request arrives on its queue of 8.
#pragma once

#include "app/subscription/config.h"

#include <chrono>

namespace tamrix::subscription {

std::chrono::seconds IntervalPeriod(config::SyncInterval i);

// Starts a worker unless one is in the slot.
asio::awaitable<void> EnsureStarted(AppHandle app, std::shared_ptr<SyncManager> m);
// Takes the worker out of the slot, closes its queue and waits for its end
// (every queued request is run first).
asio::awaitable<void> StopWorker(SyncManager& m);
// Queues a run without waiting; dropped when there is no worker or no room.
asio::awaitable<void> RequestSync(AppHandle app, SyncTrigger trigger);

// The command bodies; a ConfigSyncSnapshot's JSON, or the error.
asio::awaitable<std::string> ConfigBootstrap(AppHandle app, std::shared_ptr<SyncManager> m);
asio::awaitable<AppResult<std::string>> ConfigSync(AppHandle app, std::shared_ptr<SyncManager> m);
asio::awaitable<std::string> ConfigSetInterval(AppHandle app, std::shared_ptr<SyncManager> m,
                                               config::SyncInterval interval);
// Stops the worker, empties the state and removes "subscribe.yaml".
asio::awaitable<void> ShutdownConfigSync(AppHandle app);
// The raw text read and written out again, "null" without one.
asio::awaitable<AppResult<std::string>> ConfigGetNormalizedRawYaml(std::shared_ptr<SyncManager> m);

}  // namespace tamrix::subscription
