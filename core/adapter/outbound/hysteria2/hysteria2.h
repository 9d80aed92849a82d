// The Hysteria 2 outbound: streams and UDP sessions of one shared client
// over one QUIC connection, dialled through the adapter's own dialer.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/common/yaml/value.h"
#include "core/transport/hysteria2/client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::hysteria2 {

// realm-opts: the server is found through a realm rendezvous server.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  TLSOptions TLSOpts;
  std::vector<std::string> ALPN;
  static void Describe(structure::Record<Hysteria2RealmOption>& r);
};

struct Hysteria2Option : ServerOption {
  std::string Ports;
  std::string HopInterval;
  std::string Up, Down;
  std::string Password;
  std::string Obfs, ObfsPassword;
  int ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string SNI;
  yaml::Value ECHOpts;
  TLSOptions TLSOpts;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  int HandshakeTimeout = 0;
  yaml::Value RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;
  static void Describe(structure::Record<Hysteria2Option>& r);
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(const BaseOption& base, Hysteria2Option option);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  Error Close() override { return client_ ? client_->Close("proxy removed") : Error{}; }
  constant::ProxyInfo ProxyInfo() const override;

  const Hysteria2Option& Option() const { return option_; }
  const transport::hysteria2::ClientPtr& Client() const { return client_; }
  // The hop list and the bounds of the time between hops.
  const std::vector<uint16_t>& HopPorts() const { return hopPorts_; }
  std::chrono::seconds MinHopInterval() const { return minHop_; }
  std::chrono::seconds MaxHopInterval() const { return maxHop_; }
  uint64_t UpBPS() const { return up_; }
  uint64_t DownBPS() const { return down_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);
  Hysteria2Option option_;
  std::vector<uint16_t> hopPorts_;
  std::chrono::seconds minHop_{0}, maxHop_{0};
  uint64_t up_ = 0, down_ = 0;
  transport::hysteria2::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

}  // namespace veltrane::adapter::outbound::hysteria2
