// The owner of the traffic statistics: where "stats.db" lies, the
// application's share of the store, and control of the one poller task.
// The switch and every setting live in the store's `meta`, never here.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel_api/pipe.h"
#include "app/runtime/asio.h"
#include "app/runtime/watch.h"
#include "app/stats/model/store.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamrix::stats {

class StatsManager {
 public:
  StatsManager(std::string path, asio::any_io_executor ex, kernel_api::ControlPipe pipe)
      : path_(std::move(path)), ex_(std::move(ex)), pipe_(std::move(pipe)) {}
  ~StatsManager();

  const std::string& path() const { return path_; }
  const std::shared_ptr<model::StatsStore>& store() const { return store_; }

  // Stops any poller of this manager and starts one with the stored intervals.
  void StartPoller();
  // Tells the current poller, if any, to stop; does not wait.
  void StopPoller();
  void RestartPollerIfRunning();
  // StopPoller, then waits up to limit for that poller's final flush;
  // whether it ended in time.
  bool StopPollerAndWait(std::chrono::milliseconds limit);
  bool PollerRunning();
  // Successful polls of every poller this manager started.
  uint64_t Polls() const { return polls_->load(); }

 private:
  struct Control {
    runtime::WatchSender<bool> stop{false};
    std::shared_future<void> done;
  };
  std::optional<Control> TakeControl();

  std::string path_;
  asio::any_io_executor ex_;
  kernel_api::ControlPipe pipe_;
  std::shared_ptr<model::StatsStore> store_ = std::make_shared<model::StatsStore>();
  std::shared_ptr<std::atomic<uint64_t>> polls_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex poller_mu_;
  std::optional<Control> control_;
};

// The start-up step: an existing "stats.db" is opened (a missing one is not
// created) and the poller started when its switch is on. Failures are dropped.
void StartStatsManager(StatsManager& m);
// The store is open and `meta` holds exactly "1" under "enabled".
bool StatsIsEnabled(StatsManager& m);
AppResult<void> OpenStatsStore(StatsManager& m);

// The settings commands; each fails as AppError::Internal.
AppResult<void> StatsSetEnabled(StatsManager& m, bool enabled);
AppResult<uint64_t> StatsSetPollInterval(StatsManager& m, uint64_t secs);
AppResult<uint64_t> StatsSetFlushInterval(StatsManager& m, uint64_t secs);
AppResult<uint64_t> StatsSetTopN(StatsManager& m, uint64_t n);
AppResult<void> StatsClear(StatsManager& m);

}  // namespace tamrix::stats
