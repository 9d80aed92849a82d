// The subscription sync: its state, the manager registered at set-up, and
// one sync run (download, merge, write and test "subscribe.yaml", commit,
// announce, hot-apply).
#pragma once

#include "app/config/settings.h"
#include "app/http/client.h"
#include "app/reload/reload.h"
#include "app/runtime/channel.h"
#include "app/runtime/clock.h"
#include "app/runtime/sync.h"
#include "app/runtime/task.h"
#include "app/session_store/store.h"
#include "app/shell/app.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::subscription {

enum class SyncTrigger { Bootstrap, Manual, IntervalTimer, AvailabilityRestored };
// "bootstrap", "manual", "interval-timer", "availability-restored".
std::string_view TriggerJsonName(SyncTrigger t);
// "Bootstrap", "Manual", "IntervalTimer", "AvailabilityRestored".
std::string_view TriggerLogName(SyncTrigger t);

// In memory only.
struct SyncState {
  std::optional<int64_t> last_synced_at_ms;
  std::optional<std::string> raw_yaml, merged_yaml, last_error;
  bool is_syncing = false;
  bool subscription_inactive = false;
  config::SyncInterval interval = config::SyncInterval::SixHourly;
  std::optional<SyncTrigger> last_synced_from;
};

// What the web UI sees of the state.
struct ConfigSyncSnapshot {
  bool has_yaml = false;
  std::optional<int64_t> last_synced_at_ms;
  std::optional<SyncTrigger> last_synced_from;
  std::optional<std::string> last_error;
  config::SyncInterval interval = config::SyncInterval::SixHourly;
  bool is_syncing = false;
  // Keys in this order, absent values as null.
  std::string ToJson() const;
};

// The record the manager and its worker share. Lock order: persist_lock
// before state_lock; state_lock is held only for short copies.
struct SyncShared {
  runtime::AsyncRwLock state_lock;
  SyncState state;
  runtime::AsyncMutex persist_lock;
};

// What ends a dead session's local state (sign-out); registered by the
// status subsystem. Without one a dead session only reaches the web UI.
class AuthTeardown {
 public:
  virtual ~AuthTeardown() = default;
  virtual asio::awaitable<void> RunAuthTeardown(AppHandle app) = 0;
};

struct SyncRequest {
  std::optional<runtime::OneShotSender<Expected<void, std::string>>> reply;
  SyncTrigger trigger = SyncTrigger::Manual;
};

// The running worker: its queue's sender and its task.
struct SyncWorker {
  runtime::ChannelSender<SyncRequest> sender;
  runtime::TaskHandle task;
};

class SyncManager : public reload::SyncLink {
 public:
  SyncManager(std::shared_ptr<session_store::SessionStore> store, config::SyncInterval interval);

  asio::awaitable<ConfigSyncSnapshot> Snapshot();
  session_store::SessionStore& store() { return *store_; }
  const std::shared_ptr<SyncShared>& shared() { return shared_; }

  // reload::SyncLink
  asio::awaitable<std::optional<std::string>> CurrentRawYaml() override;
  asio::awaitable<std::optional<std::string>> CurrentMergedYaml() override;
  asio::awaitable<std::optional<int64_t>> LastSyncedAtMs() override;
  runtime::AsyncMutex& SyncLock() override { return shared_->persist_lock; }
  Expected<std::string, std::string> MergeLocalSections(const std::string& raw, const reload::LocalSections& local,
                                                        const std::vector<std::string>& custom_rule_lines,
                                                        const std::vector<std::string>& disabled_lines,
                                                        bool disabled_master,
                                                        const std::optional<std::string>& panel_host) override;
  asio::awaitable<AppResult<void>> WriteSubscribeYaml(AppHandle app, std::string merged) override;
  asio::awaitable<void> StoreMerged(std::string merged) override;

  // Guards worker.
  runtime::AsyncMutex worker_lock;
  std::optional<SyncWorker> worker;
  // What the worker's timer sleeps on; tests put a ManualClock here.
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();

 private:
  std::shared_ptr<session_store::SessionStore> store_;
  std::shared_ptr<SyncShared> shared_;
};

// Creates the manager with the settings' interval (six-hourly without
// settings) and registers it, also as the reload's SyncLink. No worker and
// no run start here.
void RegisterSyncManager(App& app, std::shared_ptr<session_store::SessionStore> store);

// Sets last_error, clears is_syncing.
asio::awaitable<void> RecordSyncFailure(std::string message, SyncManager& m);
// Records the failure, then "config:state-changed" and "config:sync-failed".
asio::awaitable<void> ReportSyncFailure(std::string message, AppHandle app, SyncManager& m, SyncTrigger trigger);

// One run; the failure message, or success (a skipped run and a run whose
// only failure was the hot-apply succeed).
asio::awaitable<Expected<void, std::string>> RunSync(AppHandle app, http::ApiClient client,
                                                    std::shared_ptr<SyncManager> m, SyncTrigger trigger);

// The subscription's path on the service.
inline constexpr std::string_view kSubscribePath = "/api/v1/app/desktop/subscribe";

// Forgets the state and removes "subscribe.yaml" under the persist lock, so
// a reload cannot write the file back afterwards.
asio::awaitable<void> ResetAndRemove(AppHandle app, SyncManager* m);

}  // namespace tamrix::subscription
