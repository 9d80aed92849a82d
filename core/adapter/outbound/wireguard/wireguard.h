// The "wireguard" outbound: connections and datagrams through a WireGuard
// tunnel (AmneziaWG with amnezia-wg-option) into a user-space stack on
// the tunnel's own addresses. The tunnel comes up on the first dial; its
// datagrams leave through the outbound's dialer; peer host names are
// resolved again every refresh-server-ip-interval seconds.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/vpn/frame.h"
#include "core/adapter/outbound/wireguard/bind.h"
#include "core/adapter/outbound/wireguard/tunnel.h"
#include "core/common/net/sync.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::wireguard {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  static void Describe(structure::Record<WireGuardPeerOption>& r);
};

struct AmneziaWGOption {
  int Version = 0;
  int JC = 0, JMin = 0, JMax = 0;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string J1, J2, J3;
  int64_t Itime = 0;
  std::string HeaderProtectionKey;
  std::string ContentPaddingAddition;
  std::string RekeyAfterTime, RekeyTimeout, RejectAfterTime, KeepaliveTimeout, MaxHandshakeAttempts;
  bool RandomTrailers = false;
  bool DisableCookies = false;
  static void Describe(structure::Record<AmneziaWGOption>& r);
};

struct WireGuardOption : NamedOption {
  WireGuardPeerOption Peer;  // the single peer's keys at the top level (server and port among them)
  std::string Ip, Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  yaml::Value IPStackRaw;          // ip-stack
  ipstack::IPStackOption IPStack;  // normalised from it
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  static void Describe(structure::Record<WireGuardOption>& r);

  // The local addresses, IPv4 first: "ip address parse error: %w",
  // "ipv6 address parse error: %w", "missing local address".
  Result<std::vector<netip::Prefix>> Prefixes() const;
};

// A peer's address as written: an IP, or a host name to resolve.
struct PeerAddr {
  std::string host;  // as written, without brackets
  netip::IPAddr ip;  // set when host is an IP literal
  uint16_t port = 0;
  std::string Key() const;  // host:port, bracketed when the host holds a colon
};

class WireGuard final : public Base {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  WireGuard(const BaseOption& base, WireGuardOption option);
  ~WireGuard() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Always succeeds.
  Error Close() override;

  // The configuration text: the full one, or the update of the endpoints
  // that moved ("" when none did).
  asio::awaitable<Result<std::string>> genIpcConf(Context::Ptr ctx, bool updateOnly);
  // Re-resolves the peers when the refresh interval has passed.
  asio::awaitable<void> updateServerAddr(Context::Ptr ctx);

  const WireGuardOption& Option() const { return option_; }
  const std::vector<netip::Prefix>& LocalPrefixes() const { return localPrefixes_; }
  const std::shared_ptr<Bind>& GetBind() const { return bind_; }
  bool HasTunnelResolver() const { return resolver_ != nullptr; }
  transport::wireguard::Generation DeviceGeneration() const;

  // Tests: the clock of the refresh, and a running device in place of
  // the real start.
  void SetClockForTest(Clock c) { now_ = std::move(c); }
  void SetDeviceForTest(std::shared_ptr<wireguardRunningDevice> d);

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

  asio::awaitable<Error> init(Context::Ptr ctx);
  asio::awaitable<Error> init0(Context::Ptr ctx);
  asio::awaitable<Result<netip::AddrPort>> resolve(Context::Ptr ctx, const PeerAddr& addr);
  ipstack::ipStackPtr liveStack();
  // The error for a dial that timed out while no handshake has completed
  // since (nor shortly before); none otherwise.
  Error handshakeMissing(std::chrono::steady_clock::time_point since);
  void logDevice(bool error, const std::string& msg) const;

  WireGuardOption option_;
  std::shared_ptr<Bind> bind_;
  std::shared_ptr<resolver::Resolver> resolver_;
  Context::Ptr runCtx_;
  Context::CancelFunc runCancel_;
  std::optional<PeerAddr> connectAddr_;
  std::vector<netip::Prefix> localPrefixes_;

  std::mutex deviceMutex_;
  std::shared_ptr<wireguardRunningDevice> device_;
  ipstack::ipStackPtr tunDevice_;

  std::atomic<bool> initOk_{false};
  net::AsyncMutex initMutex_;
  std::optional<Error> initErr_;

  std::map<std::string, netip::AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};  // steady clock, ns; 0 before the first start
  net::AsyncMutex serverAddrMutex_;
  Clock now_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace veltrane::adapter::outbound::wireguard
