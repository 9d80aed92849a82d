// What the version-4 and version-5 client tests share against our server
// over loopback QUIC: sockets, certificates, the echo behind "ok:" and the
// UDP round trips both relay modes must pass.
#pragma once

#include "core/common/net/adapters.h"
#include "core/testing/quic_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace veltrane::transport::tuic::common::loopback {

using namespace std::chrono_literals;

inline net::PacketConnPtr Udp(asio::io_context& io) {
  auto r = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(r.ok());
  return *r;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<std::string> ReadN(net::Conn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> b(65536);
  while (out.size() < n) {
    auto r = co_await c.Read(b);
    out.append(b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return out;
}

inline quic::TLSSettings ServerTls() {
  quic::TLSSettings s;
  auto der = veltrane::testing::QuicCerts().leaf.Cert.Raw();
  s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  s.keyPEM = veltrane::testing::QuicCerts().leaf.KeyPEM;
  s.alpn = {"h3"};
  return s;
}

inline quic::TLSSettings ClientTls() {
  quic::TLSSettings t;
  t.serverName = "localhost";
  auto der = veltrane::testing::QuicCerts().ca.Cert.Raw();
  t.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  t.alpn = {"h3"};
  return t;
}

// The server's TCP answer: "ok:", then every byte back until the peer ends
// its side. Spawned, so the callback may return before it writes.
inline void SpawnEchoAfterOk(net::ConnPtr c) {
  auto relay = [c]() -> asio::awaitable<void> {
    std::string ok = "ok:";
    co_await c->Write(Bytes(ok));
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.n) {
        if (auto awaited = co_await c->Write(std::span(b).first(r.n)); awaited.ec) break;
      }
      if (r.ec) break;
    }
    c->CloseWrite();
  };
  asio::co_spawn(c->GetExecutor(), std::move(relay), asio::detached);  // keeps the capture alive
}

// Each size's payload to 10.0.0.53:53 comes back reversed from there (the
// server's UDP answer); tooBig is refused as too large; once closed the
// session refuses both ways.
inline asio::awaitable<void> UdpRoundTrips(net::PacketConn& s, std::vector<size_t> sizes, size_t tooBig) {
  auto to = net::Address::UDP({netip::IPAddr::V4(10, 0, 0, 53), 53});
  for (size_t n : sizes) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; i++) payload[i] = uint8_t(i * 13);
    EXPECT_FALSE(co_await s.WriteTo(payload, to));
    std::vector<uint8_t> b(65536);
    s.SetReadDeadline(net::Clock::now() + 5s);
    auto r = co_await s.ReadFrom(b);
    EXPECT_FALSE(r.ec) << r.ec.message();
    std::reverse(payload.begin(), payload.end());
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(r.n)), payload) << n;
    EXPECT_EQ(r.from.String(), "10.0.0.53:53");
  }
  std::vector<uint8_t> big(tooBig);
  EXPECT_EQ(co_await s.WriteTo(big, to), make_error_code(quic::Errc::datagram_too_large));
  s.Close();
  std::vector<uint8_t> b(10);
  EXPECT_EQ((co_await s.ReadFrom(b)).ec, make_error_code(NetErrc::closed));
  EXPECT_EQ(co_await s.WriteTo(b, to), make_error_code(NetErrc::closed));
}

// The close a refused or timed-out peer saw: from the server, with its code.
inline void ExpectRemoteClose(const std::optional<quic::CloseInfo>& why, uint64_t code, const std::string& reason) {
  EXPECT_TRUE(why && why->remote);
  if (why) {
    EXPECT_EQ(why->code, code);
    EXPECT_EQ(why->reason, reason);
  }
}

}  // namespace veltrane::transport::tuic::common::loopback
