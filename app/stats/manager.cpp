#include "app/stats/manager.h"

#include "app/stats/poller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/stat.h>

namespace tamrix::stats {
namespace {

AppError StoreError(const std::string& e) { return AppError::Internal("stats store: " + e); }

// The poller's task, which signals its end once the final flush is done.
asio::awaitable<void> PollerTask(PollerConfig cfg, runtime::WatchReceiver<bool> stop,
                                 std::shared_ptr<std::promise<void>> done) {
  try {
    co_await RunPoller(std::move(cfg), std::move(stop));
  } catch (...) {
    done->set_value();
    throw;
  }
  done->set_value();
}

AppResult<uint64_t> SetBounded(StatsManager& m, const model::SettingSpec& spec, uint64_t v) {
  if (auto r = OpenStatsStore(m); !r) return Fail(r.error());
  uint64_t bounded = spec.Clamp(v);
  {
    auto& store = *m.store();
    std::lock_guard lk(store.mu);
    if (!store.conn) return Fail(AppError::Internal("stats store not open"));
    if (auto r = model::MetaSet(*store.conn, spec.key, std::to_string(bounded)); !r) return Fail(StoreError(r.error()));
  }
  return bounded;
}

}  // namespace

StatsManager::~StatsManager() {
  // Dropping the sender closes the signal, which ends the task.
  std::lock_guard lk(poller_mu_);
  control_.reset();
}

std::optional<StatsManager::Control> StatsManager::TakeControl() {
  std::lock_guard lk(poller_mu_);
  std::optional<Control> c = std::move(control_);
  control_.reset();
  if (c) c->stop.Send(true);
  return c;
}

void StatsManager::StopPoller() { (void)TakeControl(); }

void StatsManager::StartPoller() {
  StopPoller();
  PollerConfig cfg{store_, pipe_, model::DefaultPollInterval(), model::DefaultFlushInterval(),
                   [polls = polls_] { ++*polls; }};
  {
    std::lock_guard lk(store_->mu);
    if (store_->conn) {
      if (auto p = model::ReadSetting(*store_->conn, model::kPollInterval)) cfg.poll_secs = *p;
      if (auto f = model::ReadSetting(*store_->conn, model::kFlushInterval)) cfg.flush_secs = *f;
    }
  }
  Control c;
  auto done = std::make_shared<std::promise<void>>();
  c.done = done->get_future().share();
  asio::co_spawn(ex_, PollerTask(std::move(cfg), c.stop.Subscribe(), std::move(done)), asio::detached);
  std::lock_guard lk(poller_mu_);
  // A start that ran in between: its task is told to stop too.
  if (control_) control_->stop.Send(true);
  control_ = std::move(c);
}

void StatsManager::RestartPollerIfRunning() {
  if (PollerRunning()) StartPoller();
}

bool StatsManager::PollerRunning() {
  std::lock_guard lk(poller_mu_);
  return control_.has_value();
}

bool StatsManager::StopPollerAndWait(std::chrono::milliseconds limit) {
  auto c = TakeControl();
  if (!c) return true;
  return c->done.wait_for(limit) == std::future_status::ready;
}

AppResult<void> OpenStatsStore(StatsManager& m) {
  if (auto r = model::OpenStore(*m.store(), m.path()); !r) return Fail(StoreError(r.error()));
  return {};
}

void StartStatsManager(StatsManager& m) {
  struct stat st {};
  if (::stat(m.path().c_str(), &st) != 0) return;
  if (!OpenStatsStore(m)) return;
  if (StatsIsEnabled(m)) m.StartPoller();
}

bool StatsIsEnabled(StatsManager& m) {
  auto& store = *m.store();
  std::lock_guard lk(store.mu);
  if (!store.conn) return false;
  auto v = model::MetaGet(*store.conn, "enabled");
  return v && *v && **v == "1";
}

AppResult<void> StatsSetEnabled(StatsManager& m, bool enabled) {
  auto& store = *m.store();
  if (!enabled) {
    {
      std::lock_guard lk(store.mu);
      if (store.conn) {
        if (auto r = model::MetaSet(*store.conn, "enabled", "0"); !r) return Fail(StoreError(r.error()));
      }
    }
    m.StopPoller();
    return {};
  }
  if (auto r = OpenStatsStore(m); !r) return r;
  {
    std::lock_guard lk(store.mu);
    if (!store.conn) return Fail(AppError::Internal("stats store not open"));
    if (auto r = model::MetaSet(*store.conn, "enabled", "1"); !r) return Fail(StoreError(r.error()));
  }
  m.StartPoller();
  return {};
}

AppResult<uint64_t> StatsSetPollInterval(StatsManager& m, uint64_t secs) {
  auto v = SetBounded(m, model::kPollInterval, secs);
  if (v) m.RestartPollerIfRunning();
  return v;
}

AppResult<uint64_t> StatsSetFlushInterval(StatsManager& m, uint64_t secs) {
  auto v = SetBounded(m, model::kFlushInterval, secs);
  if (v) m.RestartPollerIfRunning();
  return v;
}

AppResult<uint64_t> StatsSetTopN(StatsManager& m, uint64_t n) { return SetBounded(m, model::kListTopN, n); }

AppResult<void> StatsClear(StatsManager& m) {
  auto& store = *m.store();
  std::lock_guard lk(store.mu);
  if (!store.conn) return {};
  if (auto r = store.conn->Exec("DELETE FROM usage_bucket"); !r) return Fail(StoreError(r.error()));
  return {};
}

}  // namespace tamrix::stats
