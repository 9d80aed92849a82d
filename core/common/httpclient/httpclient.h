// HTTP client transports over a caller-supplied dial function: HTTP/1.1 on
// Beast (pooled keep-alive connections, streamed request and response
// bodies), HTTP/2 with prior knowledge on core/common/http2 and HTTP/3 on
// core/common/http3. All tell
// the request context's connection hook (httputils::NotifyConnObtained) the
// addresses of the connection a request got, close idle connections after
// their idle time, and offer the closers httputils::CloseTransport calls.
// The request context bounds the whole exchange: its end aborts the
// request and its response body.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/httputils/header.h"
#include "core/common/httputils/httputils.h"
#include "core/common/net/conn.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::quic {
class Connection;
}

namespace veltrane::httpclient {

using httputils::HeaderMap;

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string host;         // the URL's authority
  std::string path = "/";   // escaped
  std::string rawQuery;     // without "?"
  std::string hostHeader;   // Host and :authority; empty: host
  HeaderMap header;
  // The body: fixed bytes (sent with their length), a stream read to its
  // end (sent chunked on HTTP/1.1), or none.
  std::optional<std::vector<uint8_t>> bodyBytes;
  net::ConnPtr bodyStream;
  Context::Ptr ctx;

  // scheme://host/path?query
  std::string URL() const;
  bool HasBody() const { return bodyBytes.has_value() || bodyStream != nullptr; }
};

// A response body: reads end with eof after the last byte. Close may be
// called from any thread and more than once.
class Body {
 public:
  virtual ~Body() = default;
  virtual asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) = 0;
  virtual void Close() = 0;
  // The trailer fields, once a chunked body has been read to its end
  // (HTTP/1.1); empty before and for other bodies.
  virtual HeaderMap Trailer() const { return {}; }
};
using BodyPtr = std::shared_ptr<Body>;

struct Response {
  int status = 0;
  std::string statusText;  // "206 Partial Content"
  HeaderMap header;
  BodyPtr body;  // never null
};

class RoundTripper : public httputils::HTTPTransport {
 public:
  // One request on a connection of this transport. Returns once the
  // response head has arrived; the request body keeps streaming.
  virtual asio::awaitable<Result<Response>> RoundTrip(Request req) = 0;
  // The bytes of a request body the server takes at once, before it has to
  // open a flow-control window further (HTTP/2: its stream window); 0 when
  // no window holds a body back.
  virtual uint32_t RequestBodyWindow() const { return 0; }
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Opens the connection HTTP runs on (TLS included).
using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;

struct Options {
  // Idle connections are closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(300)};
  // HTTP/2: a PING once nothing has arrived for this long (zero: never).
  std::chrono::milliseconds pingInterval{0};
};

RoundTripperPtr NewHTTP1Transport(DialFunc dial, Options o = {});
RoundTripperPtr NewHTTP2Transport(DialFunc dial, Options o = {});
// HTTP/3 over the QUIC connections dial opens (its settings are the
// caller's: idle time, keep-alive).
RoundTripperPtr NewHTTP3Transport(std::function<asio::awaitable<Result<std::shared_ptr<quic::Connection>>>(Context::Ptr)> dial);

// The code and its standard reason phrase, "206 Partial Content".
std::string StatusText(int code);

// Reads a body to its end, discarding it, and closes it.
asio::awaitable<void> DrainAndClose(BodyPtr body);

}  // namespace veltrane::httpclient
