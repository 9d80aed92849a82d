// What the GOST test servers share: a loopback listener whose connections
// get optional TLS and an optional upgrade (the plug-in's WebSocket), then
// go to a handler whole or, with mux, as each stream of a bare smux session
// (our server side, no session-layer preface, no keep-alive).
#pragma once

#include "core/common/net/tcp.h"
#include "core/component/tls/conn.h"
#include "core/transport/mux/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>

namespace veltrane::testing {

class GostTestListener {
 public:
  using Handler = std::function<asio::awaitable<void>(net::ConnPtr)>;
  // Null drops the connection.
  using Upgrade = std::function<asio::awaitable<net::ConnPtr>(net::ConnPtr)>;
  struct Options {
    std::shared_ptr<const tls::Config> tls;  // none: plain TCP
    bool mux = false;
    Upgrade upgrade;  // none: the connection itself
  };

  GostTestListener(asio::io_context& io, Options opt, Handler h) : opt_(std::move(opt)), handler_(std::move(h)) {
    listener_ = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io, acceptLoop(listener_, this), asio::detached);
  }
  ~GostTestListener() { listener_->Close(); }
  uint16_t Port() const { return listener_->Addr().AddrPort().port; }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<net::TcpListener> l, GostTestListener* self) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(l->Acceptor().get_executor(), serveConn(*c, self), asio::detached);
    }
  }

  static asio::awaitable<void> serveConn(net::ConnPtr c, GostTestListener* self) {
    if (self->opt_.tls) {
      auto t = co_await tls::AcceptContext(Context::Background(), c, self->opt_.tls);
      if (!t) {
        c->Close();
        co_return;
      }
      c = *t;
    }
    if (self->opt_.upgrade) {
      auto u = co_await self->opt_.upgrade(c);
      if (!u) {
        c->Close();
        co_return;
      }
      c = u;
    }
    if (!self->opt_.mux) {
      co_await self->handler_(c);
      co_return;
    }
    transport::mux::SessionConfig cfg;
    cfg.preface = false;
    cfg.keep_alive_interval = std::chrono::milliseconds(0);
    auto s = co_await transport::mux::Session::Server(c, cfg);
    if (!s) co_return;
    for (;;) {
      auto st = co_await (*s)->Accept();
      if (!st) break;
      asio::co_spawn(c->GetExecutor(), self->handler_(*st), asio::detached);
    }
    (*s)->Close();
  }

  Options opt_;
  Handler handler_;
  std::shared_ptr<net::TcpListener> listener_;
};

}  // namespace veltrane::testing
