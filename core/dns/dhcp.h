// The DNS servers a DHCP server announces on one interface, as an upstream.
// The list is asked for on the first query, again after an hour or when the
// interface's IPv4 address changes; one refresh runs at a time.
#pragma once

#include "core/common/runtime/runtime.h"
#include "core/dns/client.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::dns {

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string ifaceName) : ifaceName_(std::move(ifaceName)) {}

  // The announced servers' addresses joined with ",".
  std::string Address() const override;
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override;
  void ResetConnection() override;

  // The announced servers' clients, refreshing them when due.
  asio::awaitable<Result<std::vector<dnsClientPtr>>> resolveServers(Context::Ptr ctx);

 private:
  using Clock = std::chrono::steady_clock;
  // Under lock_: whether a refresh is due, or the interface's failure.
  Result<bool> invalidate();
  static asio::awaitable<void> refresh(std::shared_ptr<dhcpClient> self, std::shared_ptr<runtime::AsyncEvent> done);

  const std::string ifaceName_;
  mutable std::mutex lock_;
  Clock::time_point ifaceInvalidate_{};
  Clock::time_point dnsInvalidate_{};
  netip::Prefix ifaceAddr_;
  std::shared_ptr<runtime::AsyncEvent> done_;
  std::optional<std::vector<dnsClientPtr>> clients_;
  Error err_;
};

std::shared_ptr<dhcpClient> newDHCPClient(std::string ifaceName);

}  // namespace veltrane::dns
