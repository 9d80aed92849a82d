// Bringing saved settings to the engine. A saved settings section or saved
// custom rules queue a ReloadChange; one reload task at a time folds every
// burst of changes (250 ms) into one pass that merges the subscription
// configuration last fetched with the current settings, writes
// "subscribe.yaml" through the subscription sync's writer, refreshes the
// cached proxy-group names and applies the file to the engine: a restart
// for "tun", "dns", "sniffer" and "kelvan", a hot reload otherwise. The
// outcome reaches the web UI as "config:reloaded" or "config:reload-failed".
//
// Set-up registers one ReloadService as the settings' reload queue:
//   app.state().Manage<config::ReloadQueue>(std::make_shared<reload::ReloadService>());
#pragma once

#include "app/config/propagate.h"
#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/events/emitter.h"
#include "app/runtime/asio.h"
#include "app/runtime/sync.h"
#include "app/shell/app.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::reload {

using config::ReloadChange;

// The web UI's engine sections of the settings, as a merge takes them.
struct LocalSections {
  std::optional<boost::json::value> tun, dns, sniffer, kelvan;
};

// What the reload needs of the subscription sync, which registers its
// implementation as shared state under this type. Without one a reload
// pass ends silently.
class SyncLink {
 public:
  virtual ~SyncLink() = default;
  // The subscription configuration last fetched from the service.
  virtual asio::awaitable<std::optional<std::string>> CurrentRawYaml() = 0;
  // The engine configuration last merged (by a sync run or a reload).
  virtual asio::awaitable<std::optional<std::string>> CurrentMergedYaml() = 0;
  // When the last successful sync ended, in milliseconds since the Unix
  // epoch (UTC); none before the first one.
  virtual asio::awaitable<std::optional<int64_t>> LastSyncedAtMs() = 0;
  // Held while a merge reads the settings and writes "subscribe.yaml".
  virtual runtime::AsyncMutex& SyncLock() = 0;
  // The merged engine configuration, or the merge error's text.
  virtual Expected<std::string, std::string> MergeLocalSections(const std::string& raw, const LocalSections& local,
                                                                const std::vector<std::string>& custom_rule_lines,
                                                                const std::vector<std::string>& disabled_lines,
                                                                bool disabled_master,
                                                                const std::optional<std::string>& panel_host) = 0;
  // Writes, tests with the engine and installs "subscribe.yaml".
  virtual asio::awaitable<AppResult<void>> WriteSubscribeYaml(AppHandle app, std::string merged) = 0;
  // Replaces the stored merged text and clears the last sync error.
  virtual asio::awaitable<void> StoreMerged(std::string merged) = 0;
};

// The service origin, from the origin discovery when it is registered.
class PanelOrigin {
 public:
  virtual ~PanelOrigin() = default;
  virtual std::string PanelBaseUrl() = 0;
};

// The reload queue: at most one reload task at a time.
class ReloadService : public config::ReloadQueue, public std::enable_shared_from_this<ReloadService> {
 public:
  explicit ReloadService(std::chrono::milliseconds pause = std::chrono::milliseconds(250)) : pause_(pause) {}
  void QueueReloadRequest(const AppHandle& app, ReloadChange change) override;
  // Whether a reload task exists (for tests and diagnostics).
  bool TaskRunning() const { return running_.load(); }

 private:
  static asio::awaitable<void> ReloadTask(std::weak_ptr<App> app, std::shared_ptr<ReloadService> self);
  std::vector<ReloadChange> TakePending();

  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::vector<ReloadChange> pending_;
  std::atomic<bool> running_{false};
};

// Whether the change names "tun", "dns", "sniffer" or "kelvan".
bool IsEngineSectionChange(const ReloadChange& c);

// The local inputs of a merge, copied out of the settings under their lock.
std::vector<std::string> CustomRuleLinesSnapshot(App& app);
LocalSections SnapshotLocalSections(App& app);
std::pair<std::vector<std::string>, bool> SubscriptionDisabledLinesSnapshot(App& app);
// The host of the service origin, without user information, port or brackets.
std::optional<std::string> PanelUrlHost(std::string_view origin);
std::optional<std::string> PanelUrlHost(App& app);

// Applies the written "subscribe.yaml" to a running engine: PUT "/configs"
// with its path, or a stop and start waited on for restart_deadline; TUN is
// enabled again when it was on. An engine that is stopped (or failed, or
// stopping) is left alone (applied false): it reads the file when next
// started. One that is starting may have read the file before it was
// written: when the file changed since the launch, the apply waits for the
// engine to run (up to restart_deadline) and then goes ahead.
asio::awaitable<AppResult<events::ReloadOutcome>> ReloadKernelConfig(
    AppHandle app, ReloadChange change, std::chrono::milliseconds restart_deadline = std::chrono::seconds(18));

}  // namespace tamrix::reload
