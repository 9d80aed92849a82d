// The tunnel: every listener, and the engine itself, hands its connections
// and datagrams to the one Tunnel value, which completes their records,
// picks a proxy, dials it with bounded retries and relays while the
// statistics count. The state it acts on is in state.h.
#pragma once

#include "core/common/runtime/runtime.h"
#include "core/component/nat/nat.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/provider/provider.h"
#include "core/constant/tunnel.h"
#include "core/context/context.h"
#include "core/tunnel/state.h"

#include <map>
#include <memory>
#include <string>

namespace veltrane::tunnel {

// A proxydialer::Tunnel, so dialers by proxy name can find its proxies.
class Tunnel final : public proxydialer::Tunnel, public constant::provider::Tunnel {
 public:
  // Runs the connection to its end in the calling task; the connection is
  // closed when it returns.
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
  // Its set-up in a task that ends once the relay starts; a relay between
  // plain TCP sockets then runs with no task at all.
  void StartTCPConn(std::shared_ptr<constant::Tunnel> self, net::ConnPtr conn, constant::MetadataPtr metadata,
                    const char* task) override;
  // Called on one of the lent workers, handles the datagram there: a new
  // flow's NAT entry, proxied socket and reply reader stay on that worker.
  // From any other thread it queues the datagram on the worker its client
  // address hashes to; a full queue drops it.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTable& NatTable() override;

  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;
  std::shared_ptr<const ProxyMap> Proxies() const override;
};

// The value listeners hold.
std::shared_ptr<Tunnel> DefaultTunnel();

// The whole handling of one stream connection.
asio::awaitable<void> handleTCPConnContext(std::shared_ptr<context::ConnContext> cc);
// The same, but returns once the relay has started, which ends by itself.
asio::awaitable<void> startTCPConnContext(std::shared_ptr<context::ConnContext> cc);

// The engine's workers: datagrams handed over on one of them are handled
// there. The queues for other callers run on them too (queue i on worker i
// modulo their number); without a call before the first such datagram the
// tunnel runs workers of its own for those queues.
void UseWorkers(runtime::Workers* workers);

// Datagrams a queue for callers off the workers holds.
inline constexpr size_t kUDPQueueSize = 64;
// The number of those queues: the processor threads, at least four.
size_t UDPQueueCount();

// The process-wide NAT table.
nat::Table& processNatTable();

}  // namespace veltrane::tunnel
