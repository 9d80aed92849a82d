// What the VLESS, VMess and Trojan outbounds share of their carrier
// transports: the option records of the HTTP/2, HTTP/1.1 obfuscation and
// gRPC carriers, the tables of ALPN protocols and host names each adapter
// uses per network, and the gRPC client made at construction.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/structure/structure.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/h2.h"
#include "core/transport/vmess/http.h"
#include "core/transport/vmess/tls.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::outbound::v2 {

enum class Adapter { kVLESS, kVMess, kTrojan };

// grpc-opts
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static void Describe(structure::Record<GrpcOptions>& r);
};

// http-opts
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static void Describe(structure::Record<HTTPOptions>& r);
};

// h2-opts
struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static void Describe(structure::Record<HTTP2Options>& r);
};

// The host an h2 network without h2-opts host names (documentation domain).
inline constexpr const char* kH2PlaceholderHost = "www.example.com";
// Fills the placeholder in when the network is h2 and no host is given.
void DefaultH2Hosts(std::string_view network, HTTP2Options& o);

struct PoolLimits {
  int maxConnections = 0, minStreams = 0, maxStreams = 0;
};
// The three limits as given; all 0 means one shared connection.
PoolLimits GrpcPoolLimits(const GrpcOptions& o);

// The ALPN protocols of a network's TLS layer: alpn is the record's list
// (absent when the record has none). Absent result: none offered.
std::optional<std::vector<std::string>> NextProtos(Adapter a, std::string_view network,
                                                   const std::optional<std::vector<std::string>>& alpn);

// Host names per adapter. serverName is servername (VLESS, VMess) or sni
// (Trojan, already defaulted to the server).
// The TLS server name of the gRPC client.
std::string GrpcTLSHost(Adapter a, const std::string& serverName, const std::string& server);
// The gRPC request authority.
std::string GrpcHost(Adapter a, const std::string& serverName, const std::string& server, uint16_t port);
// The WebSocket request's Host field.
std::string WSHost(Adapter a, const std::string& serverName, const std::string& server);

// The gRPC client of an adapter: dial opens TCP to the server (its address
// and network arguments are not used), tls is the TLS record (absent: HTTP/2
// in the clear); a new HTTP/2 connection is made through NewTransport
// whenever the pool limits ask for one.
std::shared_ptr<transport::gun::Client> NewGrpcClient(transport::gun::DialFunc dial,
                                                      std::optional<transport::vmess::TLSConfig> tls,
                                                      transport::gun::Config cfg, const GrpcOptions& o);
// The gun record from grpc-opts and the request authority.
transport::gun::Config GrpcConfig(const GrpcOptions& o, std::string host);

}  // namespace veltrane::adapter::outbound::v2
