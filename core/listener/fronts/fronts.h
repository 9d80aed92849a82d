// What the Trojan, VLESS and VMess servers share in front of their
// protocol: the TLS record their listeners are wrapped with (certificate or
// REALITY, the ALPN their HTTP fronts ask for), the one-security-mode check,
// and the HTTP fronts themselves: a WebSocket upgrade on ws-path and gun
// streams on the gRPC path, on one listener (HTTP/2 by ALPN or, in the
// clear, by its preface). Raw streams are not served beside them.
#pragma once

#include "core/listener/base/listen.h"
#include "core/listener/base/multi.h"
#include "core/listener/base/security.h"
#include "core/listener/base/tls.h"
#include "core/listener/config/config.h"
#include "core/transport/gun/gun.h"
#include "core/transport/socks5/socks5.h"

#include <string>

namespace veltrane::listener::fronts {

// The ALPN list of the fronts: "h2" for gRPC in front of "http/1.1" for
// WebSocket; XHTTP then puts "http/1.1" in front when absent, and "h2" in
// front of that when absent (gRPC and XHTTP: "http/1.1", "h2").
std::vector<std::string> NextProtos(const std::string& wsPath, const std::string& grpcServiceName,
                                    bool xhttp = false);

AuthServer TLSRecord(const ServerTLSKeys& keys, const config::RealityConfig& reality,
                     std::vector<std::string> nextProtos);

// The TLS record of a server record with the common field names.
template <typename Record>
AuthServer TLSRecordOf(const Record& cfg) {
  return TLSRecord(cfg, cfg.RealityConfig, NextProtos(cfg.WsPath, cfg.GrpcServiceName));
}

// The TLS block ("client-auth requires certificate") and the security modes
// of a record; tlsMirror names the TLSMirror mode (VMess only).
template <typename Record>
Result<SecurityModes> ModesOf(const Record& cfg, bool tlsMirror = false) {
  auto block = NewServerTLS(cfg, true);
  if (!block) return block.error();
  SecurityModes modes{.Certificate = block->HaveCertificate,
                      .Reality = !cfg.RealityConfig.PrivateKey.empty(),
                      .TLSMirror = tlsMirror,
                      .ShadowTLS = cfg.ShadowTLS.Enable,
                      .ResTLS = cfg.ResTLS.Enable,
                      .JLS = cfg.JLSConfig.Enable};
  if (auto err = CheckSecurityModes(modes)) return err;
  return modes;
}

// Whether a record serves HTTP fronts only.
inline bool HasFronts(const std::string& wsPath, const std::string& grpcServiceName) {
  return !wsPath.empty() || !grpcServiceName.empty();
}

// Serves one accepted connection through the fronts; handle gets every
// proxied stream (the upgraded WebSocket, each gun stream) and serves it
// to its end. Anything else is closed.
asio::awaitable<void> Serve(net::ConnPtr c, std::string wsPath, std::string grpcServiceName,
                            transport::gun::ConnHandler handle);

// The frame's part of such a server: serve runs each accepted stream (and
// each stream of the fronts, when the record names one) to its end; the
// listeners are wrapped in tlsRecord's layer.
template <typename Record>
ProtocolSockets Sockets(std::string name, const Record& cfg, constant::TunnelPtr tunnel,
                        transport::gun::ConnHandler serve) {
  ProtocolSockets p;
  p.name = std::move(name);
  if (HasFronts(cfg.WsPath, cfg.GrpcServiceName)) {
    p.stream = [serve, ws = cfg.WsPath, grpc = cfg.GrpcServiceName](net::ConnPtr c) {
      return Serve(std::move(c), ws, grpc, serve);
    };
  } else {
    p.stream = serve;
  }
  p.wrap = [tlsRecord = TLSRecordOf(cfg), tunnel](std::vector<net::ListenerPtr>& sockets) {
    return WrapTLS(sockets, tlsRecord, tunnel);
  };
  return p;
}

// Where the datagrams of a request to a come from: its IP, or its name.
net::Address Origin(transport::socks5::AddrView a);
// Whether a is the packet-addr destination (each datagram carries its own
// address).
bool IsPacketAddr(transport::socks5::AddrView a);

}  // namespace veltrane::listener::fronts
