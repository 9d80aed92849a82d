// The TrustTunnel outbound: every connection and every UDP association is
// a CONNECT stream of the pooled HTTP/2 clients of core/transport/trusttunnel.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/common/yaml/value.h"
#include "core/transport/trusttunnel/client.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::trusttunnel {

struct TrustTunnelOption : ServerOption {
  std::string UserName, Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  yaml::Value ECHOpts;
  std::string ClientFingerprint;
  TLSOptions TLSOpts;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  int MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
  static void Describe(structure::Record<TrustTunnelOption>& r);
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(const BaseOption& base, TrustTunnelOption option);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Error Close() override { return client_ ? client_->Close() : Error{}; }
  constant::ProxyInfo ProxyInfo() const override;

  const TrustTunnelOption& Option() const { return option_; }
  const transport::trusttunnel::PoolClientPtr& Client() const { return client_; }
  const transport::trusttunnel::ClientOptions& ClientOptions() const { return clientOptions_; }

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);
  TrustTunnelOption option_;
  transport::trusttunnel::ClientOptions clientOptions_;
  transport::trusttunnel::PoolClientPtr client_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace veltrane::adapter::outbound::trusttunnel
