// The "easytier" outbound: the engine as a node of an EasyTier mesh. The
// node runs under an EasyTier host inside the process; it starts at the
// first dial, datagram socket or DNS query and is kept running by a restart
// loop with back-off. Destinations are IPv4 only: overlay names through the
// node's own reports, other names through the proxy-server resolver.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/component/easytier/host.h"
#include "core/component/easytier/overlay.h"
#include "core/component/easytier/toml.h"
#include "core/dns/vpn.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::easytier {

namespace et = veltrane::easytier;

// The node's settings are the TOML document's record; the entry adds the
// state directory and whether UDP goes through the overlay.
struct EasyTierOption : NamedOption, et::Config {
  std::string StateDir;
  bool UDP = false;
  static void Describe(structure::Record<EasyTierOption>& r);

  // The document's record: the instance name falls back on the entry name.
  et::Config structuredConfig() const;
};

class EasyTier final : public Base {
 public:
  // Waits d or until ctx ends; false when ctx ended.
  using Sleep = std::function<asio::awaitable<bool>(Context::Ptr ctx, std::chrono::seconds d)>;

  EasyTier(const BaseOption& base, EasyTierOption option);
  ~EasyTier() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // The DNS transport's exchange: overlay names only, first question only.
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeDNS(Context::Ptr ctx, const dnsmsg::Msg& query);

  const std::string& ConfigTOML() const { return configTOML_; }
  const std::string& StateDir() const { return stateDir_; }
  const std::string& Zone() const { return zone_; }

  // Tests: the host in place of the shipped one, and the loop's waits.
  void SetHostFactoryForTest(et::HostFactory f) { hostFactory_ = std::move(f); }
  void SetSleepForTest(Sleep s) { sleep_ = std::move(s); }

 private:
  friend Result<std::shared_ptr<EasyTier>> NewEasyTier(EasyTierOption option);

  asio::awaitable<Error> ensureStarted(Context::Ptr ctx);
  void signalReady();
  asio::awaitable<void> loop();
  asio::awaitable<Error> init();
  Result<et::InstancePtr> currentInstance();
  asio::awaitable<std::string> serve();
  asio::awaitable<Error> shutdown();
  asio::awaitable<Result<std::vector<et::Node>>> overlayNodes(Context::Ptr ctx);
  asio::awaitable<Result<netip::IPAddr>> resolveIPv4(Context::Ptr ctx, std::string host);
  bool isClosed();

  EasyTierOption option_;
  std::string configTOML_;
  std::string stateDir_;
  std::string zone_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::once_flag loopOnce_;

  std::mutex startMu_;
  bool closed_ = false;
  // Made on demand by a waiter, cancelled (and cleared) to wake them all.
  Context::Ptr readyCh_;
  Context::CancelFunc readyCancel_;

  std::mutex mu_;
  et::HostPtr host_;
  et::InstancePtr instance_;
  std::string instanceID_;

  dns::UnregisterFunc unregister_;
  et::HostFactory hostFactory_;
  Sleep sleep_;
};

Result<std::shared_ptr<EasyTier>> NewEasyTier(EasyTierOption option);

// The identity file of a state directory: read back trimmed (empty when it
// cannot be read), written whole with a line feed, mode 0600.
std::string loadInstanceID(const std::string& dir);
Error writeInstanceID(const std::string& dir, const std::string& id);

}  // namespace veltrane::adapter::outbound::easytier
