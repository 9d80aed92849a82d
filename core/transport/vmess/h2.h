// The HTTP/2 carrier of the V2-family outbounds: the proxied stream is the
// body of one long PUT request and the body of its response, on an HTTP/2
// session (prior knowledge) over a connection the caller has made (TLS
// with ALPN "h2", as a rule).
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/http2/http2.h"
#include "core/common/net/conn.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is picked at random per request
  std::string Path;
};

// The request is sent on the first read or write, once however many wait
// for it; a failure is reported there ("hosts is empty" among others) and
// the next read or write tries again.
class H2Conn final : public net::Conn {
 public:
  H2Conn(net::ConnPtr conn, http2::SessionPtr session, H2Config cfg);
  ~H2Conn() override;

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  net::ConnPtr NetConn() const override { return conn_; }

  // The last failure to establish the stream (for logs and tests).
  Error EstablishErr() const;

 private:
  struct Pending;
  asio::awaitable<Result<http2::StreamPtr>> stream();
  asio::awaitable<Error> establish();

  net::ConnPtr conn_;
  http2::SessionPtr session_;
  H2Config cfg_;
  mutable std::mutex mu_;
  http2::StreamPtr stream_;
  std::shared_ptr<Pending> pending_;
  Error lastErr_;
  bool closed_ = false;
};

// Starts an HTTP/2 client session directly on conn; no request is sent yet.
asio::awaitable<Result<net::ConnPtr>> StreamH2Conn(Context::Ptr ctx, net::ConnPtr conn, H2Config cfg);

}  // namespace veltrane::transport::vmess
