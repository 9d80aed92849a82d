// The TUIC outbound, version 4 (a token) or version 5 (UUID and password):
// TCP streams and UDP associations over the QUIC connections of a pool of
// clients.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/common/quic/quic.h"
#include "core/common/yaml/value.h"
#include "core/component/ech/ech.h"
#include "core/transport/tuic/pool.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::tuic {

struct TuicOption : ServerOption {
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  TLSOptions TLSOpts;
  int RecvWindowConn = 0;
  int RecvWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  yaml::Value ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  static void Describe(structure::Record<TuicOption>& r);
};

class Tuic final : public Base {
 public:
  Tuic(const BaseOption& base, TuicOption option) : Base(base), option_(std::move(option)) {}

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  Error Close() override;

  const TuicOption& Option() const { return option_; }
  const quic::Config& QuicConfig() const { return quicConfig_; }
  // A token selects version 4.
  bool V4() const { return !option_.Token.empty(); }
  const transport::tuic::v5::ClientOption& ClientOption() const { return clientOption_; }
  const transport::tuic::v4::ClientOption& ClientOptionV4() const { return clientOptionV4_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);
  asio::awaitable<Result<quic::ConnectionPtr>> dial(Context::Ptr ctx);

  TuicOption option_;
  quic::Config quicConfig_;
  quic::TLSSettings tls_;
  ech::ConfigPtr ech_;                       // set when ech-opts is enabled
  std::shared_ptr<tls::Config> tlsConfig_;  // the settings ECH works on
  transport::tuic::v5::ClientOption clientOption_;
  transport::tuic::v4::ClientOption clientOptionV4_;
  transport::tuic::PoolClientPtr client_;
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace veltrane::adapter::outbound::tuic
