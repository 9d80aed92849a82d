// Proxy providers whose list comes from a file or a download (proxy-set)
// or from the configuration itself (inline).
#pragma once

#include "core/adapter/provider/healthcheck.h"
#include "core/adapter/provider/parser.h"
#include "core/common/yaml/value.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace veltrane::adapter::provider {

class CompatibleProvider;

// The control API's JSON form of a provider; the zero time point is
// written as the zero time of year 1.
Result<std::string> ProviderJSON(const constant::provider::ProxyProvider& p, const provider::HealthCheck& hc,
                                 std::chrono::system_clock::time_point updatedAt,
                                 const std::optional<SubscriptionInfo>& info);
Result<std::string> MarshalJSON(const CompatibleProvider& p);

class ProxySetProvider final : public constant::provider::ProxyProvider,
                               public std::enable_shared_from_this<ProxySetProvider> {
 public:
  ~ProxySetProvider() override;
  size_t Count() const override;
  asio::awaitable<void> HealthCheck() override { co_await hc_->check(); }
  std::string HealthCheckURL() const override { return hc_->url(); }
  asio::awaitable<Error> Initial() override;
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected_status, std::string filter,
                               uint32_t interval) override {
    hc_->registerHealthCheckTask(std::move(url), std::move(expected_status), std::move(filter), interval);
  }
  void Touch() override { hc_->touch(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  asio::awaitable<Error> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  uint32_t Version() const override;
  void Close();

  std::chrono::system_clock::time_point UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  Result<std::string> MarshalJSON() const { return ProviderJSON(*this, *hc_, UpdatedAt(), GetSubscriptionInfo()); }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
      std::string, std::chrono::nanoseconds, yaml::Sequence, ProxiesParser, constant::provider::VehiclePtr,
      std::shared_ptr<provider::HealthCheck>, asio::any_io_executor);
  ProxySetProvider() = default;
  void setProxies(const std::vector<constant::ProxyPtr>& ps);

  std::string name_;
  mutable std::shared_mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;
  uint32_t version_ = 0;
  std::optional<SubscriptionInfo> subInfo_;
  std::shared_ptr<provider::HealthCheck> hc_;
  std::shared_ptr<resource::Fetcher<std::vector<constant::ProxyPtr>>> fetcher_;
  asio::any_io_executor ex_;
  bool closed_ = false;
};

// The pull loop, the file watch and health-check runs started on updates
// run on ex.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                              yaml::Sequence payload, ProxiesParser parser,
                                                              constant::provider::VehiclePtr vehicle,
                                                              std::shared_ptr<provider::HealthCheck> hc,
                                                              asio::any_io_executor ex);

class InlineProvider final : public constant::provider::ProxyProvider {
 public:
  InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies, std::shared_ptr<provider::HealthCheck> hc);
  ~InlineProvider() override { hc_->close(); }
  size_t Count() const override { return proxies_.size(); }
  asio::awaitable<void> HealthCheck() override { co_await hc_->check(); }
  std::string HealthCheckURL() const override { return hc_->url(); }
  asio::awaitable<Error> Initial() override;
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected_status, std::string filter,
                               uint32_t interval) override {
    hc_->registerHealthCheckTask(std::move(url), std::move(expected_status), std::move(filter), interval);
  }
  void Touch() override { hc_->touch(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  asio::awaitable<Error> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kInline; }
  uint32_t Version() const override { return 0; }
  void Close() { hc_->close(); }
  std::chrono::system_clock::time_point UpdatedAt() const;
  Result<std::string> MarshalJSON() const { return ProviderJSON(*this, *hc_, UpdatedAt(), std::nullopt); }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::shared_ptr<provider::HealthCheck> hc_;
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point updateAt_;
};

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, yaml::Sequence payload,
                                                          ProxiesParser parser,
                                                          std::shared_ptr<provider::HealthCheck> hc);

}  // namespace veltrane::adapter::provider
