// Loopback echo targets for tests of proxy clients: a TCP listener that
// writes back what each connection sends, and a UDP socket that answers
// every datagram to its sender. Both run on io until closed.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <vector>

namespace veltrane::testing {

inline std::shared_ptr<net::TcpListener> StartTcpEcho(asio::io_context& io) {
  auto l = *net::TcpListener::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  asio::co_spawn(io, [l]() -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(l->Acceptor().get_executor(), [c = *c]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(4096);
        for (;;) {
          auto r = co_await c->Read(b);
          if (r.n) co_await c->Write(std::span(b).first(r.n));
          if (r.ec) break;
        }
        c->Close();
      }, asio::detached);
    }
  }, asio::detached);
  return l;
}

inline std::shared_ptr<net::UdpConn> StartUdpEcho(asio::io_context& io) {
  auto u = *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  asio::co_spawn(io, [u]() -> asio::awaitable<void> {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (r.ec) co_return;
      co_await u->WriteTo(std::span(b).first(r.n), r.from);
    }
  }, asio::detached);
  return u;
}

}  // namespace veltrane::testing
