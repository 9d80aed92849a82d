// The MASQUE outbound: a CONNECT-IP tunnel (HTTP/3 datagrams, or HTTP/2
// capsules with `network: h2`) under a user-space IP stack that the dials
// go through, or, with `network: h3-l4proxy`, one HTTP/3 CONNECT stream per
// TCP connection.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/net/sync.h"
#include "core/common/yaml/value.h"
#include "core/component/ipstack/ipstack.h"
#include "core/transport/masque/connectip.h"
#include "core/transport/masque/l4client.h"
#include "core/transport/masque/tls.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::masque {

// The service's defaults (docs/architecture.md): its CONNECT-IP URI and
// server names.
inline constexpr std::string_view kDefaultURI = "https://cloudflareaccess.com";
inline constexpr std::string_view kDefaultSNI = "consumer-masque.cloudflareclient.com";
inline constexpr std::string_view kDefaultL4SNI = "consumer-masque-proxy.cloudflareclient.com";

struct MasqueOption : ServerOption {
  std::string PrivateKey, PublicKey;
  std::string IP, IPv6;
  std::string URI, SNI;
  int MTU = 0;
  bool UDP = false;
  int HandshakeTimeout = 0;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  yaml::Value IPStackRaw;          // ip-stack
  ipstack::IPStackOption IPStack;  // normalised from it
  bool RemoteDNSResolve = false;
  std::vector<std::string> DNS;
  static void Describe(structure::Record<MasqueOption>& r);
  // The tunnel's local prefixes, IPv4 first: "ip address parse error: %w",
  // "ipv6 address parse error: %w", "missing local address".
  Result<std::vector<netip::Prefix>> Prefixes() const;
};

class Masque final : public Base {
 public:
  Masque(const BaseOption& base, MasqueOption option);
  ~Masque() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const MasqueOption& Option() const { return option_; }
  bool L4Mode() const { return l4_ != nullptr; }
  bool Running() const { return running_.load(); }
  // Tunnels started so far (tests).
  size_t Starts() const { return starts_.load(); }

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);
  asio::awaitable<Result<quic::ConnectionPtr>> dialQuic(Context::Ptr ctx);
  asio::awaitable<Error> run(Context::Ptr ctx);
  asio::awaitable<Error> startLocked(Context::Ptr ctx);
  struct Tunnel;
  static asio::awaitable<void> StackToTunnel(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t);
  static asio::awaitable<void> TunnelToStack(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t);
  void teardown(const std::shared_ptr<Tunnel>& t);

  MasqueOption option_;
  transport::masque::TLSSettings tls_;
  quic::Config quicConfig_;
  std::string uri_;
  bool h2_ = false;
  ipstack::ipStackPtr stack_;
  std::shared_ptr<transport::masque::L4Client> l4_;
  Context::Ptr runCtx_;
  Context::CancelFunc runCancel_;
  net::AsyncMutex runLock_;
  std::atomic<bool> running_{false}, runDevice_{false};
  std::atomic<size_t> starts_{0};
  std::mutex mu_;
  std::shared_ptr<Tunnel> tunnel_;
};

Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);

}  // namespace veltrane::adapter::outbound::masque
