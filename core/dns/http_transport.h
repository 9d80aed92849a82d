// The HTTP client transport of DNS over HTTPS: HTTP/1.1 (plain or over
// TLS) and HTTP/2 over TLS, chosen by ALPN, with idle connections kept for
// reuse. Connections are opened through the client's DNS dialer.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/dns/dialer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::tls {
struct Config;
}  // namespace veltrane::tls

namespace veltrane::dns::http {

// The largest body read: the largest DNS message.
inline constexpr size_t kMaxBody = 65535;
// "response body exceeds 65535 bytes"
extern const Error ErrBodyTooLarge;

struct Request {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port], the Host header and :authority
  std::string target;     // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

struct Response {
  int status = 0;
  std::vector<uint8_t> body;
};

struct TransportOptions {
  DNSDialerPtr dialer;
  std::string address;                    // host:port to dial
  std::shared_ptr<const tls::Config> tls;  // none: plain HTTP/1.1
  std::chrono::seconds dialTimeout{10};
  std::chrono::seconds tlsHandshakeTimeout{10};
  std::chrono::seconds idleTimeout{300};
  std::chrono::seconds pingAfter{30};     // HTTP/2: ping after this long without frames
  std::chrono::seconds pingTimeout{15};   // and close when nothing answers
};

class h2ClientConn;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions o) : o_(std::move(o)) {}
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request; ends with ctx's error when ctx ends first.
  asio::awaitable<Result<Response>> RoundTrip(Context::Ptr ctx, Request req);
  // Closes the connections no request is using.
  void CloseIdleConnections();

  // For tests: idle HTTP/1.1 connections, and whether an HTTP/2 one is kept.
  size_t idleHTTP1() const;
  bool hasHTTP2() const;
  // The protocol of the last connection dialled ("http/1.1" or "h2").
  std::string lastProtocol() const;

 private:
  struct idleConn {
    net::ConnPtr conn;
    std::chrono::steady_clock::time_point since;
  };
  void putIdle(net::ConnPtr conn);
  net::ConnPtr takeIdle();

  TransportOptions o_;
  mutable std::mutex mu_;
  std::vector<idleConn> idle_;
  std::shared_ptr<h2ClientConn> h2_;
  std::string lastProto_;
};

}  // namespace veltrane::dns::http
