// The Hysteria (version 1) outbound: streams and UDP sessions of one shared
// client over one QUIC connection with the Brutal sender at the rate the
// server grants, its sockets opened through the adapter's own dialer.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/common/yaml/value.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/config.h"
#include "core/transport/hysteria/core/client.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::hysteria {

struct HysteriaOption : ServerOption {
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up, Down;
  int UpSpeed = 0, DownSpeed = 0;  // Mbit/s; replace up and down when set
  std::string Auth;                // standard Base64; replaces auth-str
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  yaml::Value ECHOpts;
  TLSOptions TLSOpts;
  std::vector<std::string> ALPN;
  uint64_t ReceiveWindowConn = 0;
  uint64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;  // seconds
  static void Describe(structure::Record<HysteriaOption>& r);

  // Upload and download in bytes per second: "invaild upload speed: %s",
  // "invaild download speed: %s" when a text gives no rate, even when the
  // Mbit/s keys replace it.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public Base {
 public:
  Hysteria(const BaseOption& base, HysteriaOption option);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  Error Close() override { return client_ ? client_->Close() : Error{}; }
  constant::ProxyInfo ProxyInfo() const override;

  // The record with its defaults written back.
  const HysteriaOption& Option() const { return option_; }
  const transport::hysteria::ClientOptions& ClientOptions() const { return clientOpt_; }
  const std::shared_ptr<tls::Config>& TLSConfig() const { return tlsConfig_; }
  const ech::ConfigPtr& ECHConfig() const { return echConfig_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);
  HysteriaOption option_;
  transport::hysteria::ClientOptions clientOpt_;
  std::shared_ptr<tls::Config> tlsConfig_;
  ech::ConfigPtr echConfig_;
  transport::hysteria::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

}  // namespace veltrane::adapter::outbound::hysteria
