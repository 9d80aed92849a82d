// CONNECT-IP (RFC 9484) clients: over HTTP/3 (IP packets in HTTP
// datagrams of an extended CONNECT with :protocol "cf-connect-ip") and over
// HTTP/2 (IP packets in DATAGRAM capsules of a plain CONNECT's bodies).
// Both hand back the tunnel as an IpConn.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/http2/http2.h"
#include "core/common/http3/http3.h"
#include "core/common/quic/quic.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::masque {

inline constexpr std::string_view kConnectIPProtocol = "cf-connect-ip";
// "login failed! Please double-check if your tls key and cert is enrolled
// in the Cloudflare Access service"
extern const std::string kLoginFailed;

// A tunnel's packets. One task reads while another writes.
class IpConn {
 public:
  virtual ~IpConn() = default;
  virtual Error Close() = 0;
  // One whole IP packet into b; its length.
  virtual asio::awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) = 0;
  // Sends packet (prepared in place: TTL lowered). A packet that cannot be
  // forwarded is dropped and logged, no error. icmp, when not empty, is the
  // answer to hand back to the sender (HTTP/3: "packet too big" for a
  // packet above the datagram limit).
  struct Written {
    std::vector<uint8_t> icmp;
    Error err;
  };
  virtual asio::awaitable<Written> WritePacket(std::span<uint8_t> packet) = 0;
  // The largest packet the tunnel carries now; 0: no limit of its own.
  virtual size_t MaxPacket() const { return 0; }
};
using IpConnPtr = std::shared_ptr<IpConn>;

// Whether a QUIC close is the service refusing our certificate: the TLS
// alert access_denied, which QUIC carries as CRYPTO_ERROR 0x131, from the
// peer. The code decides, not the close's text.
bool IsAccessDenied(const quic::CloseInfo& why);

struct H3Tunnel {
  http3::ConnPtr client;  // closing it ends the tunnel
  IpConnPtr ip;
};

// The HTTP/3 client of a tunnel on qc (datagrams on, setting 0x276 = 1),
// the CONNECT-IP request, the routes advertised, status 200 required.
// Errors: kLoginFailed when the service refused our certificate (the
// connection closed by the peer with CRYPTO_ERROR 0x131, access_denied),
// else "failed to dial connect-ip: %v"; nothing is left open on an error
// but qc, which stays the caller's.
asio::awaitable<Result<H3Tunnel>> ConnectTunnel(Context::Ptr ctx, quic::ConnectionPtr qc, std::string uriTemplate);

struct DialResult {
  IpConnPtr ip;
  http3::ResponseHead response;
};
// The request on an HTTP/3 client connection: "connect-ip: IP flow
// forwarding not supported" for a template with variables, "connect-ip:
// failed to parse URI: %w", the peer's settings awaited ("connect-ip:
// server didn't enable Extended CONNECT" unless ignored, "connect-ip:
// server didn't enable datagrams"), "connect-ip: failed to open request
// stream: %w", "connect-ip: failed to read response: %w", "connect-ip:
// server responded with %d" (the response kept in *resp).
asio::awaitable<Result<DialResult>> dialEx(Context::Ptr ctx, http3::ConnPtr conn, std::string uriTemplate,
                                           std::string protocol, http3::Headers extra, bool ignoreExtendedConnect,
                                           http3::ResponseHead* resp = nullptr);

struct H2Tunnel {
  http2::SessionPtr session;  // closing it ends the tunnel
  IpConnPtr ip;
};
// Opens a new TLS connection (ALPN "h2") to the service.
using TLSDial = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;
// A session of its own for the tunnel (pinged after 30 s of silence), the
// CONNECT request with `cf-connect-proto` "cf-connect-ip" and `pq-enabled`
// "false", status 200 required. Errors: kLoginFailed when the TLS
// handshake met access_denied, "connect-ip: failed to create client
// connection: %w", "failed to dial connect-ip over HTTP/2: %w" around
// dialH2's, "failed to dial connect-ip: %v" for a 2xx other than 200.
asio::awaitable<Result<H2Tunnel>> ConnectTunnelH2(Context::Ptr ctx, TLSDial dial, std::string uriTemplate);

// The authority of url: its host, with port 443 when it has none (an IPv6
// literal in brackets).
std::string authorityFromURL(std::string_view url);

}  // namespace veltrane::transport::masque
