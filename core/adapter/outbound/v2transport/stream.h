// What the V2-family outbounds (VLESS, VMess, Trojan) share of their stream
// assembly: the WebSocket carrier's keys and configuration, the check
// that at most one TLS-camouflage layer is configured, the one assembly of
// the layers (ws, TLS, h2, http) each adapter parameterises, and the XUDP
// global id of a flow.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/adapter/outbound/v2transport/v2transport.h"
#include "core/common/errors/error.h"
#include "core/constant/metadata.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"
#include "core/constant/adapters.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound {

// A transport or layer this build cannot dial yet, wrapped with its name.
extern const Error ErrNotAvailable;

// The WebSocket carrier's keys (ws-opts).
struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void Describe(structure::Record<WSOptions>& r);
};

// The WebSocket configuration for a server host and port.
transport::vmess::WebsocketConfig NewWebsocketConfig(const WSOptions& o, std::string host, int port);

// The records of the TLS-camouflage layers; TLSMirror only for VMess.
struct SecurityLayerRecords {
  const yaml::Value& ech;
  const yaml::Value& shadowTLS;
  const yaml::Value& restls;
  const yaml::Value& jls;
  const yaml::Value& reality;
  const yaml::Value* tlsMirror = nullptr;
};

// The names of the configured TLS-camouflage layers, in the fixed order
// ShadowTLS, Restls, JLS, REALITY, TLSMirror (with JLS's own record
// errors); two or more fail with "security modes are mutually exclusive".
// ECH on top, when enabled, is reported apart.
struct SecurityLayers {
  std::vector<std::string> names;
  bool ech = false;
};
Result<SecurityLayers> ParseSecurityLayers(const SecurityLayerRecords& r);

// The parsed layer settings an adapter keeps: ECH, ShadowTLS, Restls, JLS,
// REALITY, and TLSMirror (VMess). All absent when not configured.
struct SecurityState {
  ech::ConfigPtr ech;
  std::shared_ptr<const transport::shadowtls::Config> shadowTLS;
  std::shared_ptr<const transport::restls::ClientConfig> restls;
  std::optional<transport::jls::Config> jls;
  std::optional<tls::RealityConfig> reality;
  std::shared_ptr<const transport::tlsmirror::Config> tlsMirror;
  // ShadowTLS, Restls or JLS: the layer that comes before a WebSocket.
  bool FirstLayer() const { return shadowTLS || restls || jls; }
};
// Parses the records ParseSecurityLayers has checked; tlsHost and
// clientFingerprint go into the Restls settings.
Result<SecurityState> ParseSecurityState(const SecurityLayerRecords& r, const std::string& tlsHost,
                                         const std::string& clientFingerprint);

// The adapter's TLS record for the TLS layer: host, the certificate keys,
// the browser profile, ALPN and the parsed layers.
transport::vmess::TLSConfig MakeTLSRecord(std::string host, const TLSOptions& o, std::string clientFingerprint,
                                          std::optional<std::vector<std::string>> nextProtos,
                                          const SecurityState& s);
// The gRPC client's dial: TCP to addr through dialer, whatever the HTTP/2
// layer asks for; "%s connect error: %s" on failure.
transport::gun::DialFunc GrpcServerDial(std::shared_ptr<constant::Dialer> dialer, std::string addr);

// The base of the V2-family stream outbounds. When the adapter sets grpc_,
// every connection is a stream of that one client, kept for the adapter's
// life and ended by Close. Otherwise v2Layers is the one assembly of the
// layers on the raw stream, from the TLS layers the adapter made at
// construction and its per-adapter carriers.
class GrpcStreamBase : public StreamBase {
 public:
  Error Close() override;

 protected:
  using StreamBase::StreamBase;
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;

  // What differs between the adapters' assemblies.
  struct V2Carriers {
    const std::string& network;
    const WSOptions& ws;
    std::string wsHost;  // the WebSocket request's host
    int port;
    // In the clear the upgrade looks like a browser's to some other site
    // (VLESS): a random Host unless ws-opts names one, a browser's agent.
    bool disguisePlainWebsocket = false;
    // The h2 and http carriers; null for an adapter without them (Trojan).
    const v2::HTTP2Options* h2 = nullptr;
    const v2::HTTPOptions* http = nullptr;
    std::string httpHost;
  };
  // ws: the layer before the WebSocket (wsLayer_, else wsTLS_, else none),
  // then the WebSocket. Any other network: the TLS layer tls_ when set,
  // then the h2 or http carrier when the network names one the adapter has.
  asio::awaitable<Result<net::ConnPtr>> v2Layers(Context::Ptr ctx, net::ConnPtr c, const V2Carriers& k);

  // network grpc: the one client, over tls (absent: HTTP/2 in the clear)
  // to the configured server whatever the layers name, with authority host.
  void startGrpc(std::optional<transport::vmess::TLSConfig> tls, std::string host, const v2::GrpcOptions& o);

  std::shared_ptr<transport::gun::Client> grpc_;
  std::optional<transport::vmess::TLSConfig> tls_;  // none without TLS
  // ws: the layer before the WebSocket (ShadowTLS, Restls, JLS, or VMess's
  // TLSMirror record), else the WebSocket's own TLS.
  std::optional<transport::vmess::TLSConfig> wsLayer_;
  std::shared_ptr<const tls::Config> wsTLS_;
};

// The record of the layer that runs before a WebSocket (ShadowTLS, Restls,
// JLS): host, certificate keys, profile, ALPN "http/1.1" and those three.
transport::vmess::TLSConfig MakeFirstLayerRecord(std::string host, const TLSOptions& o, std::string clientFingerprint,
                                                 const SecurityState& s);

// The layer before a WebSocket: MakeFirstLayerRecord's record when
// ShadowTLS, Restls or JLS is set, else TLS to host offering alpn.
struct WebsocketLayer {
  std::optional<transport::vmess::TLSConfig> record;
  std::shared_ptr<const tls::Config> tls;
};
Result<WebsocketLayer> MakeWebsocketLayer(const std::string& host, const TLSOptions& o,
                                          const std::string& clientFingerprint, const SecurityState& s,
                                          std::vector<std::string> alpn);
// The name the WebSocket's TLS checks (VLESS, VMess): servername, else the
// ws-opts Host header (any case), else the server.
std::string WebsocketTLSHost(const std::string& serverName, const std::map<std::string, std::string>& headers,
                             const std::string& server);

// The TLS layers of a VLESS or VMess stream with tls on: the record to
// servername (else the server) with the network's ALPN, and for ws the
// layer before the WebSocket, to WebsocketTLSHost (with TLSMirror, VMess's
// only, the whole record offering alpn).
struct V2TLSLayers {
  std::optional<transport::vmess::TLSConfig> record, wsLayer;
  std::shared_ptr<const tls::Config> wsTLS;
};
struct V2TLSKeys {
  v2::Adapter adapter;
  const std::string& network;
  const std::string& serverName;
  const std::string& server;
  const WSOptions& ws;
  const TLSOptions& tls;
  const std::string& clientFingerprint;
  const std::optional<std::vector<std::string>>& alpn;
};
Result<V2TLSLayers> MakeV2TLSLayers(const V2TLSKeys& k, const SecurityState& s);

// The XUDP global id of a flow: the process-wide seeded hash of its source
// address, little-endian; zero without a source port or IP.
std::array<uint8_t, 8> XUDPGlobalID(const constant::Metadata& metadata);

}  // namespace veltrane::adapter::outbound
