#include "core/tunnel/tunnel.h"

#include "core/tunnel/statistic/tracker.h"

namespace veltrane::tunnel {

// No frame of its own: the handler's frame lasts as long as the relay.
asio::awaitable<void> Tunnel::HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return handleTCPConnContext(context::NewConnContext(std::move(conn), std::move(metadata)));
}

void Tunnel::StartTCPConn(std::shared_ptr<constant::Tunnel>, net::ConnPtr conn, constant::MetadataPtr metadata,
                          const char* task) {
  auto ex = conn->GetExecutor();
  runtime::Spawn(ex, startTCPConnContext(context::NewConnContext(std::move(conn), std::move(metadata))), task);
}

constant::NatTable& Tunnel::NatTable() { return processNatTable(); }

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const { return *tunnel::Providers(); }

std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return *tunnel::RuleProviders();
}

utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() {
  return tunnel::RuleUpdateCallback();
}

std::shared_ptr<const ProxyMap> Tunnel::Proxies() const { return tunnel::Proxies(); }

std::shared_ptr<Tunnel> DefaultTunnel() {
  static auto* t = [] {
    // Dialers through a proxy list their connections with our trackers.
    proxydialer::SetTracking(statistic::DialerTracking());
    return new std::shared_ptr<Tunnel>(std::make_shared<Tunnel>());
  }();
  return *t;
}

nat::Table& processNatTable() {
  static auto* t = new nat::Table();
  return *t;
}

}  // namespace veltrane::tunnel
