// A test-only GOST relay server written from the protocol's tables: the
// request (version 1, flags 0x01 or 0x81, features of a type, a 2-byte
// length and the payload: 0x01 user and password, 0x02 target, 0x04
// network), the 4-byte response, then the stream relayed or datagrams of
// a 2-byte length both ways. Optional TLS below it and an smux session
// (the bare framing, our server side) whose streams each carry a request.
#pragma once

#include "core/common/net/packet.h"
#include "tests/gost/test_listener.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace veltrane::testing {

class GostTestRelay {
 public:
  struct Options {
    std::shared_ptr<const tls::Config> tls;  // none: plain TCP
    bool mux = false;
    std::string user, pass;  // required when either is set
    std::string forward;     // the target of requests without one ("host:port")
    std::function<void()> onRefused;  // called before a refusal is written
  };
  struct Stats {
    std::atomic<int> requests{0};
    std::atomic<int> refused{0};
    std::atomic<int> withAddress{0};
  };

  GostTestRelay(asio::io_context& io, Options opt)
      : opt_(std::move(opt)),
        listener_(io, {.tls = opt_.tls, .mux = opt_.mux, .upgrade = {}},
                  [this](net::ConnPtr c) { return serveRequest(std::move(c), this); }) {}
  uint16_t Port() const { return listener_.Port(); }
  Stats& stats() { return stats_; }

 private:
  static asio::awaitable<std::error_code> respond(net::Conn& c, uint8_t status) {
    // Success carries one feature of 3 bytes the client must skip.
    std::vector<uint8_t> r = {1, status, 0, 0};
    if (status == 0) r = {1, 0, 0, 3, 0xAA, 0xBB, 0xCC};
    auto w = co_await c.Write(r);
    co_return w.ec;
  }

  static asio::awaitable<void> serveRequest(net::ConnPtr c, GostTestRelay* self) {
    uint8_t h[4];
    if (auto err = co_await net::ReadFull(*c, h); err || h[0] != 1) {
      c->Close();
      co_return;
    }
    self->stats_.requests++;
    std::vector<uint8_t> f(size_t(h[2]) << 8 | h[3]);
    if (!f.empty()) {
      if (auto err = co_await net::ReadFull(*c, f)) {
        c->Close();
        co_return;
      }
    }
    std::string user, pass, target;
    bool haveAuth = false;
    int network = -1;
    for (size_t i = 0; i + 3 <= f.size();) {
      const uint8_t type = f[i];
      const size_t n = size_t(f[i + 1]) << 8 | f[i + 2];
      if (i + 3 + n > f.size()) break;
      const uint8_t* p = f.data() + i + 3;
      if (type == 0x01 && n >= 2) {
        haveAuth = true;
        const size_t ul = p[0];
        user.assign(reinterpret_cast<const char*>(p + 1), std::min(ul, n - 1));
        if (1 + ul < n) pass.assign(reinterpret_cast<const char*>(p + 2 + ul), std::min<size_t>(p[1 + ul], n - 2 - ul));
      } else if (type == 0x02 && n >= 1) {
        const uint8_t at = p[0];
        if (at == 0x01 && n == 7) {
          target = fmt::format("{}.{}.{}.{}:{}", p[1], p[2], p[3], p[4], p[5] << 8 | p[6]);
        } else if (at == 0x04 && n == 19) {
          std::array<uint8_t, 16> a{};
          std::memcpy(a.data(), p + 1, 16);
          target = "[" + netip::IPAddr::V6(a).String() + "]:" + std::to_string(p[17] << 8 | p[18]);
        } else if (at == 0x03 && n >= 2 && n == size_t(p[1]) + 4) {
          target = std::string(reinterpret_cast<const char*>(p + 2), p[1]) + ":" +
                   std::to_string(p[2 + p[1]] << 8 | p[3 + p[1]]);
        }
        self->stats_.withAddress++;
      } else if (type == 0x04 && n == 2) {
        network = p[0] << 8 | p[1];
      }
      i += 3 + n;
    }
    const bool wantAuth = !self->opt_.user.empty() || !self->opt_.pass.empty();
    if (wantAuth && (!haveAuth || user != self->opt_.user || pass != self->opt_.pass)) {
      self->stats_.refused++;
      if (self->opt_.onRefused) self->opt_.onRefused();
      co_await respond(*c, 0x02);
      c->Close();
      co_return;
    }
    if (target.empty()) target = self->opt_.forward;
    const bool udp = (h[1] & 0x80) != 0;
    if (target.empty() || network != (udp ? 1 : 0)) {
      co_await respond(*c, 0x01);
      c->Close();
      co_return;
    }
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const auto port = uint16_t(std::stoi(target.substr(colon + 1)));
    if (!udp) {
      auto up = co_await DialTcp(host, port);
      if (!up) {
        co_await respond(*c, 0x06);
        c->Close();
        co_return;
      }
      if (auto awaited = co_await respond(*c, 0)) co_return;
      co_await net::Relay(c, *up);
      co_return;
    }
    auto ip = netip::IPAddr::Parse(host);
    if (!ip) {
      co_await respond(*c, 0x01);
      c->Close();
      co_return;
    }
    if (auto awaited = co_await respond(*c, 0)) co_return;
    auto u = *net::UdpConn::Listen(c->GetExecutor(), {ip->Is4() ? netip::IPAddr::V4(127, 0, 0, 1) : *ip, 0});
    const auto dst = net::Address::UDP({*ip, port});
    asio::co_spawn(c->GetExecutor(), [](net::ConnPtr c, std::shared_ptr<net::UdpConn> u) -> asio::awaitable<void> {
      std::vector<uint8_t> b(65538);
      for (;;) {
        auto r = co_await u->ReadFrom(std::span(b).subspan(2));
        if (r.ec) co_return;
        b[0] = uint8_t(r.n >> 8);
        b[1] = uint8_t(r.n);
        if (auto awaited = co_await c->Write(std::span(b).first(2 + r.n)); awaited.ec) co_return;
      }
    }(c, u), asio::detached);
    std::vector<uint8_t> b(65535);
    for (;;) {
      uint8_t l[2];
      if (auto awaited = co_await net::ReadFull(*c, l)) break;
      const size_t n = size_t(l[0]) << 8 | l[1];
      if (n) {
        if (auto awaited = co_await net::ReadFull(*c, std::span(b).first(n))) break;
      }
      co_await u->WriteTo(std::span(b).first(n), dst);
    }
    u->Close();
    c->Close();
  }

  Options opt_;
  GostTestListener listener_;
  Stats stats_;
};

}  // namespace veltrane::testing
