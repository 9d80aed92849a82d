// The AnyTLS outbound: every connection is a stream of a pooled AnyTLS
// session whose first bytes name the target; datagrams travel as
// UDP-over-TCP version 2 inside one such stream.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/common/yaml/value.h"
#include "core/transport/anytls/client.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::anytls {

struct AnyTLSOption : ServerOption {
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  yaml::Value ECHOpts, ShadowTLSOpts, RestlsOpts, JLSOpts;
  std::string ClientFingerprint;
  TLSOptions TLSOpts;
  bool UDP = false;
  std::string ClientMetadata;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
  bool DisableReuse = false;
  static void Describe(structure::Record<AnyTLSOption>& r);
};

class AnyTLS final : public StreamBase {
 public:
  AnyTLS(const BaseOption& base, AnyTLSOption option);

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Error Close() override { return client_ ? client_->Close() : Error{}; }

  const AnyTLSOption& Option() const { return option_; }
  const transport::anytls::ClientPtr& Client() const { return client_; }
  const transport::vmess::TLSConfig& TLSRecord() const { return record_; }

 private:
  Error checkDestination(const constant::Metadata& metadata) const override;
  // A stream of the pool, with the target (or the UDP-over-TCP name)
  // written into it.
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;
  asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr, net::ConnPtr c) override { co_return c; }
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                         const constant::Metadata&) override {
    co_return c;
  }

  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);
  AnyTLSOption option_;
  transport::vmess::TLSConfig record_;
  transport::anytls::ClientPtr client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option);

}  // namespace veltrane::adapter::outbound::anytls
