// The VLESS outbound: the V2-family stream (TLS, WebSocket, HTTP/2, the
// HTTP/1.1 obfuscation or gRPC), the optional encryption layer, then the
// VLESS request with the first payload (and the Vision flow when asked);
// or XHTTP, whose requests carry the stream over HTTP.
// Datagrams travel in the stream as XUDP (the default), packet-addr or
// plain VLESS UDP.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/adapter/outbound/v2transport/v2transport.h"
#include "core/adapter/outbound/vless/xhttp.h"
#include "core/common/yaml/value.h"
#include "core/transport/vless/vless.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::outbound::vless {

using outbound::WSOptions;

struct VlessOption : ServerOption {
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::optional<std::vector<std::string>> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  TLSOptions TLSOpts;
  std::string ServerName;
  std::string ClientFingerprint;
  // The TLS-camouflage layers, parsed at construction.
  yaml::Value ECHOpts, ShadowTLSOpts, RestlsOpts, JLSOpts, RealityOpts;
  v2::HTTPOptions HTTPOpts;
  v2::HTTP2Options HTTP2Opts;
  v2::GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  // Accepted and not used: only ws-opts headers reach the WebSocket.
  std::map<std::string, std::string> WSHeaders;
  static void Describe(structure::Record<VlessOption>& r);
};

// The encryption layer's client side as the adapter sees it: one handshake
// per stream, the encrypted stream in return.
class EncryptionClient {
 public:
  virtual ~EncryptionClient() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> Handshake(Context::Ptr ctx, net::ConnPtr c) = 0;
};
// The client for an encryption text: none for "" and "none"
// (encryption.cpp is the one place that knows the layer). With vision the
// encrypted stream is handed out as the flow's outer layer.
Result<std::shared_ptr<EncryptionClient>> NewEncryptionClient(std::string_view text, bool vision);

class Vless final : public GrpcStreamBase {
 public:
  Vless(const BaseOption& base, VlessOption option);

  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;
  const VlessOption& Option() const { return option_; }
  const transport::vless::Client& Client() const { return client_; }
  const std::optional<transport::vmess::TLSConfig>& TLSRecord() const { return tls_; }

 private:
  Error checkDestination(const constant::Metadata& metadata) const override;
  // xhttp: every connection is a stream of the XHTTP client, with no TLS
  // of its own on top.
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;
  asio::awaitable<Result<net::ConnPtr>> streamLayers(Context::Ptr ctx, net::ConnPtr c) override;
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;
  Result<transport::vless::DstAddr> target(const constant::Metadata& metadata) const;

  friend Result<std::shared_ptr<Vless>> NewVless(VlessOption option);
  VlessOption option_;
  transport::vless::Client client_;
  std::shared_ptr<EncryptionClient> encryption_;
  std::shared_ptr<transport::xhttp::Client> xhttp_;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption option);

// The target of a connection: the name, or the IP (4 or 16 bytes); Mux
// when it is UDP and xudp is on.
Result<transport::vless::DstAddr> ParseVlessAddr(const constant::Metadata& metadata, bool xudp);

}  // namespace veltrane::adapter::outbound::vless
