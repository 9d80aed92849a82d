// The "zerotier" outbound: the engine as a member node of one ZeroTier
// network. The node starts at the first dial or listen; the network's
// configuration (addresses, MTU, name servers) builds a user-space stack
// whose packets the client library's IP link carries as Ethernet frames.
// Every dial waits until the network is usable and retries it at use.
// Locks: operationMu_ before stateMu_; stateMu_ is never held while calling
// the node, the IP link, the wire transport or a stack.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/yaml/value.h"
#include "core/component/ipstack/ipstack.h"
#include "core/component/zerotier/zerotier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::resolver {
class Resolver;
}

namespace veltrane::adapter::outbound::zerotier {

namespace zt = veltrane::zerotier;

struct ZeroTierOrbitOption {
  std::string World;
  std::string Seed;
  static void Describe(structure::Record<ZeroTierOrbitOption>& r);
};

struct ZeroTierOption : NamedOption {
  std::string Network;
  std::string StateDir;
  std::string IdentitySecret;  // never logged
  std::string Planet;
  int64_t MTU = 0;
  yaml::Value IPStackRaw;
  ipstack::IPStackOption IPStack;
  int64_t PhysicalMTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  bool LowBandwidth = false;
  bool EncryptedHello = false;
  int64_t PrimaryPort = 0;
  int64_t SecondaryPort = 0;
  std::string TCPFallbackMode;
  std::string TCPFallbackRelay;
  std::vector<ZeroTierOrbitOption> Orbit;
  std::string RemoteTraceTarget;
  int64_t RemoteTraceLevel = 0;
  static void Describe(structure::Record<ZeroTierOption>& r);
};

// Used when tcp-fallback-relay is empty.
extern const char* const kDefaultTCPFallbackRelay;
// "ZeroTier outbound closed"
extern const Error ErrClosed;

// The configuration's MTU (2800 when unset) within 1280..10000, then capped
// by a non-zero limit.
int EffectiveMTU(uint32_t configMTU, int64_t limit);

class ZeroTier final : public Base {
 public:
  ZeroTier(const BaseOption& base, ZeroTierOption option, zt::LibraryPtr lib);
  ~ZeroTier() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const ZeroTierOption& Option() const { return option_; }
  uint64_t NetworkID() const { return networkID_; }
  Result<zt::WireTransportConfig> wireTransportConfig() const;

  // Tests: the clock of the hold-off and the drop reports.
  void SetClockForTest(zt::Clock now) { now_ = std::move(now); }
  // Benchmarks: frames handled per pass of the inbound task (64 by default).
  void SetFrameBatchForTest(size_t n) { frameBatch_ = n ? n : 1; }
  // Tests: frames waiting for the inbound task.
  size_t QueuedFramesForTest() {
    std::lock_guard lk(frameMu_);
    return frameCh_.size();
  }
  // Tests: the installed stack (none before a configuration applies).
  ipstack::ipStackPtr StackForTest();

 private:
  friend Result<std::shared_ptr<ZeroTier>> NewZeroTierWithLibrary(ZeroTierOption option, zt::LibraryPtr lib);
  struct Runtime;
  using RuntimePtr = std::shared_ptr<Runtime>;
  struct DropCounter;
  struct InboundFrame {
    RuntimePtr runtime;
    zt::EthernetFrame frame;
  };

  Error start();
  Error startLocked();
  void announceLocked();
  void handleNodeEvent(const RuntimePtr& rt, const zt::Event& e);
  bool acceptNodeEvent(const RuntimePtr& rt, const zt::Event& e);
  void recoverIdentityCollision(RuntimePtr rt, uint64_t address);
  bool invalidateNetwork(const RuntimePtr& rt, Error err, const std::string& loginAddress);
  bool clearLoggedNetworkFailure(const RuntimePtr& rt);
  void closeStackAsync(ipstack::ipStackPtr s);

  void enqueueNetworkConfig(const RuntimePtr& rt, const zt::NetworkConfig& c);
  void runNetworkConfig();
  Error applyNetworkConfig(uint64_t generation, const zt::NetworkConfig& c);
  bool networkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation, const zt::NetworkConfig& c) const;
  bool recordConfigFailure(const RuntimePtr& rt, uint64_t generation, const Error& err, const zt::NetworkConfig& c);
  bool invalidateDevice(const ipstack::ipStackPtr& s, const Error& err);
  Result<std::shared_ptr<resolver::Resolver>> resolverForNetworkConfig(const zt::NetworkConfig& c);
  asio::awaitable<Error> ensureStarted(Context::Ptr ctx);
  void retryNetwork();
  void frameIntake(const RuntimePtr& rt, DropCounter& drops, zt::EthernetFrame&& f);
  void runInboundFrames();
  static asio::awaitable<void> runStackPackets(std::weak_ptr<ZeroTier> weak, RuntimePtr rt, ipstack::ipStackPtr s,
                                               int mtu);
  Result<std::pair<zt::IPLinkPtr, ipstack::ipStackPtr>> networkStackFor(const netip::IPAddr& ip);
  asio::awaitable<Result<net::ConnPtr>> dialStack(Context::Ptr ctx, std::string network, std::string address);
  std::shared_ptr<resolver::Resolver> currentResolver();
  void startBackgroundTasks();

  ZeroTierOption option_;
  zt::LibraryPtr lib_;
  uint64_t networkID_ = 0;
  zt::Identity configuredIdentity_;
  std::optional<zt::Planet> planet_;
  std::vector<zt::Orbit> orbits_;
  uint64_t remoteTraceTarget_ = 0;
  zt::StateFSPtr stateStore_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  zt::Clock now_;

  std::shared_mutex operationMu_;
  bool closed_ = false;
  bool backgroundStarted_ = false;
  std::optional<std::chrono::steady_clock::time_point> identityCollisionRetryAt_;

  // frameCh: capacity 2048.
  std::mutex frameMu_;
  std::condition_variable frameCv_;
  std::deque<InboundFrame> frameCh_;
  size_t frameBatch_ = 64;
  // configCh: one token at most.
  std::mutex configMu_;
  std::condition_variable configCv_;
  bool configToken_ = false;
  std::thread configTask_, framesTask_;

  mutable std::shared_mutex stateMu_;
  RuntimePtr runtime_;
  zt::NetworkConfig config_;
  ipstack::ipStackPtr tunDevice_;
  int tunMTU_ = 0;
  std::shared_ptr<resolver::Resolver> resolver_;
  Error networkErr_;
  Context::Ptr stateCh_;
  Context::CancelFunc fireState_;
  zt::NetworkConfig latestConfig_;
  bool haveLatestConfig_ = false;
  bool retryLatestConfig_ = false;
  bool networkRetrying_ = false;
  std::string loggedNetworkFailure_;
  uint64_t configGeneration_ = 0;
};

Result<std::shared_ptr<ZeroTier>> NewZeroTierWithLibrary(ZeroTierOption option, zt::LibraryPtr lib);
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption option);

}  // namespace veltrane::adapter::outbound::zerotier
