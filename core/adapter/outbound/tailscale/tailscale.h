// The "tailscale" outbound: the engine as a node of a tailnet. The node is
// embedded, keeps its keys in the state directory and starts at the first
// dial, datagram socket or DNS query; its own underlay connections go
// through this outbound's dialer and its look-ups through the proxy-server
// resolver. There is no restart: a failed start stays for the outbound's
// life.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/component/tailscale/node.h"
#include "core/dns/vpn.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrane::resolver {
class Resolver;
}

namespace veltrane::adapter::outbound::tailscale {

namespace ts = veltrane::tailscale;

struct TailscaleOption : NamedOption {
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
  static void Describe(structure::Record<TailscaleOption>& r);
};

// The preference edit made at start; none when nothing is to change.
std::optional<ts::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o);
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o);
// The IPN version the host-information hook writes: "%s-%s-%s".
std::string IPNVersion();

class Tailscale final : public Base {
 public:
  Tailscale(const BaseOption& base, TailscaleOption option);
  ~Tailscale() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // The DNS transport's exchange through the node's name service.
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeDNS(Context::Ptr ctx, const dnsmsg::Msg& query);

  const TailscaleOption& Option() const { return option_; }
  // The settings the node was configured with.
  const ts::Settings& NodeSettings() const { return settings_; }

  // Tests: a node in place of the shipped one (before the first use).
  Error SetNodeFactoryForTest(const ts::NodeFactory& f);

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);

  Error start(bool& didStart);
  asio::awaitable<Error> ensureStarted(Context::Ptr ctx);
  asio::awaitable<void> watchBackendState();
  void setBackendInitialized(Error err);
  asio::awaitable<Error> waitBackendInitialized(Context::Ptr ctx);
  asio::awaitable<Error> applyPrefs(Context::Ptr ctx);
  asio::awaitable<Error> applyExitNodePrefs(Context::Ptr ctx);
  void logf(bool debug, const std::string& line) const;

  TailscaleOption option_;
  ts::Settings settings_;
  ts::NodePtr server_;
  std::shared_ptr<resolver::Resolver> dnsResolver_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;

  std::mutex startMu_;  // the once-guard of the start
  bool startDone_ = false;
  Error startErr_;
  bool serverStarted_ = false;

  std::once_flag backendInitOnce_;
  Context::Ptr backendInitCh_;  // ends when the backend is initialised
  Context::CancelFunc backendInitClose_;
  Error backendInitErr_;

  dns::UnregisterFunc unregisterDNSResolver_;
};

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);

}  // namespace veltrane::adapter::outbound::tailscale
