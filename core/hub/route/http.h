// The control API's HTTP layer: one request and its answer as the handlers
// see them, the same over HTTP/1.1 (plain, TLS, Unix socket, pipe) and
// HTTP/2 (TLS with "h2"), and the HTTP/1.1 connection server.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/listener/http/message.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::hub::route {

using Header = listener::http::Header;

class Router;

// Where a request's body comes from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // At most limit bytes of the body; *more tells whether it went on beyond
  // them (the rest is left unread).
  virtual asio::awaitable<Result<std::string>> Read(size_t limit, bool* more) = 0;
};

struct Request {
  std::string Method;
  std::string RawPath;   // the path as received, escapes kept
  std::string RawQuery;  // after "?", as received
  int ProtoMajor = 1, ProtoMinor = 1;
  Header Headers;
  std::string Host;
  net::Address Remote;
  net::Address Local;  // where the connection came in
  // Path parameters of the matched route, as received (not decoded).
  std::vector<std::pair<std::string, std::string>> Params;
  BodySource* Body = nullptr;
  // The router serving the request (its settings).
  const Router* Server = nullptr;

  std::string Param(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  // At most limit bytes of the body; more set when it was longer.
  asio::awaitable<Result<std::string>> ReadBody(size_t limit, bool* more) const;
};

// One answer. A handler either sends it whole, or streams an endless body
// one record at a time, or takes the connection over (HTTP/1 only).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  Header& Headers() { return headers_; }
  // The head with the body's length, then the body; only the first answer
  // of a request goes out.
  virtual asio::awaitable<Error> Send(int status, std::string_view body) = 0;
  // The 200 head before the first record, then the record, flushed; fails
  // once the client is gone.
  virtual asio::awaitable<Error> Stream(std::string_view record) = 0;
  // The connection, for the server to forget: it neither reads nor closes
  // it any more.
  virtual Result<net::ConnPtr> Hijack() = 0;
  bool Started() const { return started_; }

 protected:
  Header headers_;
  bool started_ = false;
};

// The reason phrase of a status code.
std::string_view StatusText(int code);

// How long a client may keep a connection waiting on it; a connection
// past either is closed, so silent clients cannot pile up.
struct ConnTimeouts {
  // For a request head (and the TLS handshake before the first), from
  // the connection's start or the first byte of a later request.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // For the next request on a kept-alive connection, and for each part of
  // a request body; an HTTP/2 connection without streams is closed after it.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

// Serves HTTP/1.1 requests on c with router until the client leaves, a
// request is malformed, a deadline passes or a handler takes the
// connection over (onHijack runs then; no deadline is left on it); c is
// closed at the end unless taken over.
asio::awaitable<void> ServeHTTP1(net::ConnPtr c, std::shared_ptr<const Router> router,
                                 std::function<void()> onHijack = {}, ConnTimeouts timeouts = {});

// Serves HTTP/2 (after the TLS handshake chose "h2") on c until the client
// leaves or has no stream open for timeouts.idle; c is closed at the end.
asio::awaitable<void> ServeHTTP2(net::ConnPtr c, std::shared_ptr<const Router> router, ConnTimeouts timeouts = {});

// Request bodies are read into memory: no route takes more.
inline constexpr size_t kMaxBodyBytes = 64u << 20;

}  // namespace veltrane::hub::route
