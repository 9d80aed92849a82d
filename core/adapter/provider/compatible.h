// The provider over a list of proxies the configuration already holds: a
// group's own members, or the configuration's proxies behind GLOBAL.
#pragma once

#include "core/adapter/provider/healthcheck.h"
#include "core/constant/provider/provider.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::provider {

// "provider need one proxy at least"
extern const Error ErrNeedOneProxy;

class CompatibleProvider final : public constant::provider::ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                     std::shared_ptr<provider::HealthCheck> hc);
  ~CompatibleProvider() override;

  size_t Count() const override { return proxies_.size(); }
  asio::awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->url(); }
  // Starts the periodic health check when it has an interval.
  asio::awaitable<Error> Initial() override;
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected_status, std::string filter,
                               uint32_t interval) override;
  void Touch() override { hc_->touch(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  asio::awaitable<Error> Update() override { co_return Error{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kCompatible;
  }
  uint32_t Version() const override { return 0; }
  void Close() { hc_->close(); }
  const std::shared_ptr<provider::HealthCheck>& GetHealthCheck() const { return hc_; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::shared_ptr<provider::HealthCheck> hc_;
};

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  std::shared_ptr<HealthCheck> hc);

}  // namespace veltrane::adapter::provider
