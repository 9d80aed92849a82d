// The Trojan outbound: always TLS, optionally carried by WebSocket or gRPC
// (TLS inside its HTTP/2 connections), with
// an optional Shadowsocks layer inside; then the Trojan request header.
// Datagrams travel in the same stream.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/adapter/outbound/v2transport/v2transport.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/common/yaml/value.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/trojan/trojan.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::trojan {

using outbound::WSOptions;

// The Shadowsocks layer inside the Trojan stream (ss-opts).
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static void Describe(structure::Record<TrojanSSOption>& r);
};

struct TrojanOption : ServerOption {
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  TLSOptions TLSOpts;
  std::string ClientFingerprint;
  bool UDP = false;
  std::string Network;
  // The TLS-camouflage layers; only whether each is configured is read here.
  yaml::Value ECHOpts, ShadowTLSOpts, RestlsOpts, JLSOpts, RealityOpts;
  v2::GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  static void Describe(structure::Record<TrojanOption>& r);
};

class Trojan final : public GrpcStreamBase {
 public:
  Trojan(const BaseOption& base, TrojanOption option);

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  const TrojanOption& Option() const { return option_; }
  const transport::trojan::Key& Key() const { return key_; }
  // The TLS record of the stream's TLS layer (its ALPN per network); a
  // Trojan stream always has one.
  const transport::vmess::TLSConfig& TLSRecord() const { return *tls_; }

 private:
  Error checkDestination(const constant::Metadata& metadata) const override;
  asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr ctx, net::ConnPtr c) override;
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);
  TrojanOption option_;
  transport::trojan::Key key_{};
  transport::shadowsocks::core::CipherPtr ss_;
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace veltrane::adapter::outbound::trojan
