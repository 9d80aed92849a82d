// A subscription sync for the reload tests: it answers with the texts the
// test sets, records what it was given and writes "subscribe.yaml" for
// real, so a fake engine can load it.
#pragma once

#include "app/paths/paths.h"
#include "app/reload/reload.h"

#include <atomic>
#include <fstream>
#include <mutex>

namespace tamrix::reload::testing {

class FakeSync : public SyncLink {
 public:
  asio::awaitable<std::optional<std::string>> CurrentRawYaml() override {
    std::lock_guard lk(mu);
    co_return raw;
  }
  asio::awaitable<std::optional<std::string>> CurrentMergedYaml() override {
    std::lock_guard lk(mu);
    if (stored.empty()) co_return std::nullopt;
    co_return stored.back();
  }
  asio::awaitable<std::optional<int64_t>> LastSyncedAtMs() override {
    std::lock_guard lk(mu);
    co_return last_synced_at_ms;
  }
  runtime::AsyncMutex& SyncLock() override { return lock; }
  Expected<std::string, std::string> MergeLocalSections(const std::string& r, const LocalSections& local,
                                                        const std::vector<std::string>& custom,
                                                        const std::vector<std::string>& disabled, bool master,
                                                        const std::optional<std::string>& host) override {
    std::lock_guard lk(mu);
    ++merges;
    seen_raw = r;
    seen_local = local;
    seen_custom = custom;
    seen_disabled = disabled;
    seen_master = master;
    seen_host = host;
    if (merge_error) return Fail(*merge_error);
    return merged;
  }
  asio::awaitable<AppResult<void>> WriteSubscribeYaml(AppHandle app, std::string text) override {
    ++writes;
    std::optional<std::string> err;
    {
      std::lock_guard lk(mu);
      err = write_error;
    }
    AppResult<void> r;
    if (err) {
      r = Fail(AppError::Kernel(*err));
    } else {
      std::ofstream(*paths::WorkDir(*app) + "/subscribe.yaml") << text;
    }
    co_return r;
  }
  asio::awaitable<void> StoreMerged(std::string text) override {
    std::lock_guard lk(mu);
    stored.push_back(std::move(text));
    co_return;
  }

  std::mutex mu;
  runtime::AsyncMutex lock;
  std::optional<std::string> raw = std::string("proxies: []\n");
  std::string merged = "mode: rule\nproxy-groups:\n  - name: G1\n  - name: G2\n";
  std::optional<std::string> merge_error, write_error;
  std::atomic<int> merges{0}, writes{0};
  std::vector<std::string> stored;
  std::string seen_raw;
  LocalSections seen_local;
  std::vector<std::string> seen_custom, seen_disabled;
  bool seen_master = false;
  std::optional<std::string> seen_host;
  std::optional<int64_t> last_synced_at_ms;
};

}  // namespace tamrix::reload::testing
