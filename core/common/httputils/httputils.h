// The real addresses of the HTTP connection underneath a transport that
// carries proxy traffic inside HTTP, and closing client transports of any
// HTTP version by the close operations they offer.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/address.h"

#include <functional>
#include <memory>
#include <string_view>

namespace veltrane::httputils {

struct NetAddr {
  net::Address remoteAddr;  // the peer of the HTTP connection
  net::Address localAddr;   // this side of it
  const net::Address& RemoteAddr() const { return remoteAddr; }
  const net::Address& LocalAddr() const { return localAddr; }
};

// HTTP servers store the accepted connection's local address (a
// net::Address) in each request's context under this key.
extern const void* const LocalAddrContextKey;

// Server side, once per request: remote_addr is the server's record of the
// peer ("host:port"); a name host gives a TCP address without an IP, and a
// text that does not split leaves remoteAddr alone. The local address comes
// from the request context. Never fails.
void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const Context::Ptr& request_ctx);

// Client side: HTTP clients call the hook stored under this key (if any)
// each time they obtain a connection for a request.
using ConnObtainedHook = std::function<void(const net::Address& local, const net::Address& remote)>;
extern const void* const ConnObtainedHookKey;
// A child of ctx whose hook overwrites both fields of addr.
Context::Ptr NewAddrContext(std::shared_ptr<NetAddr> addr, const Context::Ptr& ctx);
// What an HTTP client calls once it has a connection for a request.
void NotifyConnObtained(const Context::Ptr& ctx, const net::Address& local, const net::Address& remote);

// Client transports offer any of these close operations.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
};
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2ConnectionsCloser {
 public:
  virtual ~Http2ConnectionsCloser() = default;
  virtual void CloseHttp2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual Error Close() = 0;
};
// Runs CloseIdleConnections, then CloseHttp2Connections, then Close (its
// error dropped), each when the transport offers it.
void CloseTransport(HTTPTransport& transport);

}  // namespace veltrane::httputils
