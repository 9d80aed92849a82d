// The health check a proxy provider owns: URL tests of its proxies on a
// timer, on request, and for the test URLs that groups using the provider
// register (each with its status ranges and name filters).
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace veltrane::singledo {
template <typename T>
class Single;
}

namespace veltrane::adapter::provider {

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // timeout in milliseconds (0 gives 5000), interval in seconds. Without a
  // URL there are no periodic runs and no status ranges.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout, uint32_t interval,
              bool lazy, utils::IntRanges<uint16_t> expectedStatus);
  ~HealthCheck();

  // The periodic loop; start it as a task of its own when Interval() > 0.
  asio::awaitable<void> process();
  // One run through the gate: joins a run in progress, and returns at once
  // within 1 s of the last run's end.
  asio::awaitable<void> check();
  void registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               uint32_t interval);
  void touch();
  void close();

  void setProxies(std::vector<constant::ProxyPtr> proxies);
  std::vector<constant::ProxyPtr> proxies() const;
  const std::string& url() const { return url_; }
  const utils::IntRanges<uint16_t>& expectedStatus() const { return expectedStatus_; }
  std::chrono::seconds interval() const;
  bool lazy() const { return lazy_; }
  // The filters registered for url (empty when none or not registered).
  std::set<std::string> filtersFor(const std::string& url) const;
  bool registered(const std::string& url) const;

 private:
  struct extraOption {
    utils::IntRanges<uint16_t> expectedStatus;
    std::set<std::string> filters;
  };
  asio::awaitable<Result<int>> run();

  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, extraOption> extra_;
  std::vector<constant::ProxyPtr> proxies_;
  std::chrono::seconds interval_;
  bool lazy_;
  utils::IntRanges<uint16_t> expectedStatus_;
  std::atomic<int64_t> lastTouch_{0};  // steady nanoseconds; 0 before the first use
  std::unique_ptr<singledo::Single<int>> singleDo_;
  std::chrono::milliseconds timeout_;
};

std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                                            uint32_t timeout, uint32_t interval, bool lazy,
                                            utils::IntRanges<uint16_t> expectedStatus);

}  // namespace veltrane::adapter::provider
