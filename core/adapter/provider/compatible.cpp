#include "core/adapter/provider/compatible.h"

#include "core/common/runtime/runtime.h"

namespace veltrane::adapter::provider {

const Error ErrNeedOneProxy = Error::New("provider need one proxy at least");

CompatibleProvider::CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                       std::shared_ptr<provider::HealthCheck> hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}

CompatibleProvider::~CompatibleProvider() { hc_->close(); }

asio::awaitable<void> CompatibleProvider::HealthCheck() { co_await hc_->check(); }

asio::awaitable<Error> CompatibleProvider::Initial() {
  if (hc_->interval().count() > 0) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, hc_->process(), "provider health check");
  }
  co_return Error{};
}

void CompatibleProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected_status,
                                                 std::string filter, uint32_t interval) {
  hc_->registerHealthCheckTask(std::move(url), std::move(expected_status), std::move(filter), interval);
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  std::shared_ptr<provider::HealthCheck> hc) {
  if (proxies.empty()) return ErrNeedOneProxy;
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace veltrane::adapter::provider
