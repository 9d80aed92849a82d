// The HTTP server of the protocol servers' HTTP transports: HTTP/1.1 and
// HTTP/2 (over TLS by ALPN or in the clear, h2c with prior knowledge, told
// apart by the client's preface) on an accepted connection, and HTTP/3 on
// QUIC connections, each request
// handled in a task of its own on the connection's executor. Bodies stream
// both ways at once (full duplex): a handler may read the request body
// after its response has started, and every write is sent when flushed.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/httputils/header.h"
#include "core/common/net/conn.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::http3 {
class Server;
}

namespace veltrane::httpserver {

using httputils::HeaderMap;

struct Request {
  std::string method;
  std::string path;      // the target's path, escapes decoded
  std::string rawQuery;  // without "?"
  std::string host;      // Host or :authority
  std::string proto;     // "HTTP/1.1" or "HTTP/2.0"
  HeaderMap header;
  int64_t contentLength = -1;  // -1: not declared
  std::string remoteAddr;      // "host:port" of the peer
  // Ends when the peer goes away, the server closes or the handler
  // returns; carries the connection's local address
  // (httputils::LocalAddrContextKey).
  Context::Ptr ctx;
  // The request body; reads end with eof.
  net::ConnPtr body;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  // Sends the head once; later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  // Body bytes (the head first, 200 unless written).
  virtual asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) = 0;
  // Sends what is buffered (the head included).
  virtual asio::awaitable<std::error_code> Flush() = 0;
  // The request body stays readable after the response starts. Always on
  // here; kept so handlers state what they rely on.
  virtual std::error_code EnableFullDuplex() { return {}; }
  virtual bool HeadWritten() const = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter& w, Request& r)>;

struct Options {
  // The longest request head of HTTP/1.1.
  size_t maxHeaderBytes = 64 * 1024;
  // A keep-alive HTTP/1.1 connection waits this long for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(300)};
  // When set, the first request head (or HTTP/2's preface) must be whole by
  // then instead: an inbound's handshake deadline.
  net::TimePoint firstRequestBy = net::kNoDeadline;
};

// Serves c until the peer closes it, a protocol error or Close of c.
asio::awaitable<void> ServeConn(net::ConnPtr c, Handler handler, Options o = {});

// HTTP/3: an HTTP/3 server whose requests go to handler, for the QUIC
// listeners the caller serves with it (Serve, Close).
std::shared_ptr<http3::Server> NewHTTP3Server(Handler handler);

// The plain-text error answer: status, "Content-Type"
// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff", and
// msg with a line feed as body.
asio::awaitable<void> WriteError(ResponseWriter& w, int status, std::string_view msg);

}  // namespace veltrane::httpserver
