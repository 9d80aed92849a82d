// The VMess outbound: an optional TLS layer (or camouflage layer) and a
// carrier (WebSocket, HTTP/2, HTTP/1.1 obfuscation, gRPC), then the VMess
// request (at once, or with the first payload when the carrier sends early
// data). Datagrams travel in the stream as plain VMess UDP, XUDP or
// packet-addr.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/adapter/outbound/v2transport/v2transport.h"
#include "core/common/yaml/value.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/zorev/client.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::vmess {

// mkcp-opts: the mKCP settings; zero values take the transport's defaults.
struct MKCPOptions {
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
  static void Describe(structure::Record<MKCPOptions>& r);
};

// zorev-opts: the mekya settings; url defaults to "https://" and the
// server address, kcp holds the mKCP settings inside.
struct ZorevOptions {
  std::string URL;
  int64_t H2PoolSize = 0;
  int64_t MaxWriteDelay = 0;
  int64_t MaxRequestSize = 0;
  int64_t PollingIntervalInitial = 0;
  int64_t MaxWriteSize = 0;
  int64_t MaxWriteDurationMs = 0;
  int64_t MaxSimultaneousWriteConnection = 0;
  int64_t PacketWritingBuffer = 0;
  MKCPOptions KCP;
  static void Describe(structure::Record<ZorevOptions>& r);
};

struct VmessOption : ServerOption {
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  TLSOptions TLSOpts;
  std::string ServerName;
  std::string ClientFingerprint;
  // The TLS-camouflage layers, parsed at construction.
  yaml::Value ECHOpts, ShadowTLSOpts, RestlsOpts, JLSOpts, RealityOpts, TLSMirrorOpts;
  v2::HTTPOptions HTTPOpts;
  v2::HTTP2Options HTTP2Opts;
  v2::GrpcOptions GrpcOpts;
  MKCPOptions MKCPOpts;
  ZorevOptions ZorevOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  static void Describe(structure::Record<VmessOption>& r);
};

class Vmess final : public GrpcStreamBase {
 public:
  Vmess(const BaseOption& base, VmessOption option);

  Error Close() override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  const VmessOption& Option() const { return option_; }
  transport::vmess::protocol::SecurityChoice Security() const { return security_; }
  // The TLS record of the stream's TLS layer (none without tls), and the
  // WebSocket's own TLS settings (none unless ws does the TLS itself).
  const std::optional<transport::vmess::TLSConfig>& TLSRecord() const { return tls_; }
  const std::shared_ptr<const tls::Config>& WebsocketTLS() const { return wsTLS_; }

 private:
  Error checkDestination(const constant::Metadata& metadata) const override;
  // mkcp and kcp: an mKCP conversation over a UDP socket from the
  // adapter's dialer; zorev: one over a mekya session of the adapter's
  // client; the others as the base dials them.
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;
  asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr ctx, net::ConnPtr c) override;
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;

  friend Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);
  VmessOption option_;
  utils::UUID id_;
  transport::vmess::protocol::SecurityChoice security_;
  // zorev: the one client of the adapter, its TLS inside the HTTP dial.
  std::shared_ptr<transport::zorev::Client> zorev_;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option);

// The XUDP global id of a flow: the process-wide seeded hash of its source
// address, little-endian; zero without a source port or IP.
transport::vmess::protocol::GlobalID XUDPGlobalID(const constant::Metadata& metadata);

}  // namespace veltrane::adapter::outbound::vmess
