// The ShadowQUIC outbound: TCP streams and UDP associations of one client
// over one QUIC connection at a time, dialled through the adapter's own
// dialer; up and down negotiate Brutal with the server.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/common/quic/quic.h"
#include "core/transport/shadowquic/client.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::shadowquic {

struct ShadowQuicOption : ServerOption {
  std::string Username;
  std::string Password;
  std::string SNI;
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool UDPOverStream = false;
  bool ZeroRTT = false;
  int KeepAliveInterval = 0;  // ms
  std::string CongestionController;
  std::string Up, Down;
  int CWND = 0;
  std::string BBRProfile;
  int RecvWindowConn = 0;
  int RecvWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  int MaxOpenStreams = 0;
  TLSOptions TLSOpts;
  static void Describe(structure::Record<ShadowQuicOption>& r);
};

class ShadowQuic final : public Base {
 public:
  ShadowQuic(const BaseOption& base, ShadowQuicOption option) : Base(base), option_(std::move(option)) {}

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  Error Close() override { return client_ ? client_->Close() : Error{}; }
  constant::ProxyInfo ProxyInfo() const override;

  const ShadowQuicOption& Option() const { return option_; }
  const quic::Config& QuicConfig() const { return quicConfig_; }
  const std::vector<uint32_t>& Versions() const { return versions_; }
  const transport::shadowquic::ClientOption& ClientOption() const { return clientOption_; }
  const transport::shadowquic::ClientPtr& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);
  asio::awaitable<Result<quic::ConnectionPtr>> dial(Context::Ptr ctx);

  ShadowQuicOption option_;
  quic::Config quicConfig_;
  quic::TLSSettings tls_;
  std::vector<uint32_t> versions_;
  transport::shadowquic::ClientOption clientOption_;
  transport::shadowquic::ClientPtr client_;
};

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);

}  // namespace veltrane::adapter::outbound::shadowquic
