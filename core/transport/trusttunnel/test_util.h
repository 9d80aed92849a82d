// Test helpers shared by the client and server tests: a plain TCP dialer,
// the client options for a test server on loopback, and one echo round.
#pragma once

#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/transport/trusttunnel/client.h"

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::trusttunnel::testutil {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts its dials in dials when given.
inline StreamDialer TcpDialer(std::atomic<int>* dials = nullptr) {
  return [dials](Context::Ptr, const std::string& addr) -> asio::awaitable<Result<net::ConnPtr>> {
    if (dials) (*dials)++;
    auto ex = co_await asio::this_coro::executor;
    const auto to = net::Address::ParseSocks(addr).AddrPort();
    auto c = co_await net::DialTCP(ex, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
}

// User "user" with password, TLS for "tt.example" without verification.
inline ClientOptions LoopbackOptions(std::string server, std::string password) {
  ClientOptions o;
  o.Dialer = TcpDialer();
  o.Server = std::move(server);
  o.Username = "user";
  o.Password = std::move(password);
  o.TLSConfig.Host = "tt.example";
  o.TLSConfig.SkipCertVerify = true;
  return o;
}

// One write and the echo read back, or the error.
inline std::string Echo(asio::io_context& io, net::Conn& c, std::string_view text) {
  return veltrane::testing::RunCo(io, [&]() -> asio::awaitable<std::string> {
    auto w = co_await c.Write(Bytes(text));
    if (w.ec) co_return "write: " + w.ec.message();
    std::string got;
    std::vector<uint8_t> b(4096);
    while (got.size() < text.size()) {
      auto r = co_await c.Read(b);
      if (r.ec) co_return "read: " + r.ec.message();
      got.append(b.begin(), b.begin() + long(r.n));
    }
    co_return got;
  }());
}

// Opens n tunnels to target one after another, each echoing a byte and
// closed before the server has ended it; empty, or the first failure.
inline std::string OpenAndCloseTunnels(asio::io_context& io, Client& c, const std::string& target, int n) {
  return veltrane::testing::RunCo(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::vector<uint8_t> b(16);
        for (int i = 0; i < n; i++) {
          const std::string at = "tunnel " + std::to_string(i) + ": ";
          auto conn = co_await c.Dial(Context::Background(), target);
          if (!conn) co_return at + conn.error().Message();
          auto w = co_await (*conn)->Write(Bytes("x"));
          if (w.ec) co_return at + "write: " + w.ec.message();
          auto r = co_await (*conn)->Read(b);
          if (r.ec) co_return at + "read: " + r.ec.message();
          (*conn)->Close();
        }
        co_return std::string();
      }(),
      std::chrono::seconds(240));
}

}  // namespace veltrane::transport::trusttunnel::testutil
