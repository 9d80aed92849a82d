// The Snell outbound: an optional simple-obfs layer on the socket, the
// Snell stream of the configured version, then its request header. Version
// 2, and version 4 with reuse, take their streams from a pool and give them
// back after a clean end. Datagrams ride in a stream of their own (versions
// 3 and 4).
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/common/yaml/value.h"
#include "core/transport/jls/jls.h"
#include "core/transport/restls/restls.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/snell/pool.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::snell {

// How long a pooled stream's dial and set-up may take: the caller's
// deadline does not bound it, since the stream outlives the request.
inline constexpr auto kPoolDialTimeout = std::chrono::seconds(10);

struct SnellOption : ServerOption {
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  yaml::Value ObfsOpts;
  std::string ClientFingerprint;
  static void Describe(structure::Record<SnellOption>& r);
};

struct SnellObfsOption {
  std::string Mode;
  std::string Host;
  static void Describe(structure::Record<SnellObfsOption>& r);
};

class Snell final : public StreamBase {
 public:
  Snell(const BaseOption& base, SnellOption option, int version, bool reuse, SnellObfsOption obfs);

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  int Version() const { return version_; }
  bool Reuse() const { return reuse_; }
  const std::shared_ptr<transport::snell::Pool>& PoolForTest() const { return pool_; }

 private:
  friend Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);
  Error checkDestination(const constant::Metadata& metadata) const override;
  // The obfuscation layer and the Snell stream.
  asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr ctx, net::ConnPtr c) override;
  // The request header (and, for datagrams on version 4, the reply).
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;
  asio::awaitable<Error> writeHeader(net::Conn& c, const constant::Metadata& metadata);
  static asio::awaitable<Result<transport::snell::SnellPtr>> poolDial(std::weak_ptr<Snell> self);

  SnellOption option_;
  std::vector<uint8_t> psk_;
  int version_;
  bool reuse_;
  SnellObfsOption obfs_;
  // The TLS-family layer of obfs-opts' mode, at most one.
  struct Layers {
    std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS;
    std::shared_ptr<const transport::restls::ClientConfig> restls;
    std::shared_ptr<const transport::jls::ClientConfig> jls;
  };
  Layers layers_;
  std::shared_ptr<transport::snell::Pool> pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);

}  // namespace veltrane::adapter::outbound::snell
