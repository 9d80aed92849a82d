// A test-only server of the gost-plugin: optional TLS, the WebSocket
// upgrade (our server side), then either the stream itself or the streams
// of an smux session in its bare framing (our server side), each relayed
// to one upstream such as ss-server.
#pragma once

#include "core/common/net/tcp.h"
#include "core/component/tls/conn.h"
#include "core/transport/mux/session.h"
#include "core/transport/vmess/websocket.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace veltrane::testing {

class GostWebsocketTestServer {
 public:
  struct Options {
    std::shared_ptr<const tls::Config> tls;  // none: plain TCP
    bool mux = false;
    uint16_t upstream = 0;  // on 127.0.0.1
  };

  GostWebsocketTestServer(asio::io_context& io, Options opt) : opt_(std::move(opt)) {
    listener_ = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io, acceptLoop(listener_, this), asio::detached);
  }
  ~GostWebsocketTestServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->Addr().AddrPort().port; }
  std::atomic<int> streams{0};
  std::string lastPath;

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<net::TcpListener> l, GostWebsocketTestServer* self) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(l->Acceptor().get_executor(), serveConn(*c, self), asio::detached);
    }
  }

  static asio::awaitable<void> relay(net::ConnPtr c, GostWebsocketTestServer* self) {
    self->streams++;
    auto up = co_await DialTcp("127.0.0.1", self->opt_.upstream);
    if (!up) {
      c->Close();
      co_return;
    }
    co_await net::Relay(c, *up);
  }

  static asio::awaitable<void> serveConn(net::ConnPtr c, GostWebsocketTestServer* self) {
    if (self->opt_.tls) {
      auto t = co_await tls::AcceptContext(Context::Background(), c, self->opt_.tls);
      if (!t) {
        c->Close();
        co_return;
      }
      c = *t;
    }
    auto ws = co_await transport::vmess::StreamUpgradedWebsocketConn(c);
    if (!ws) {
      c->Close();
      co_return;
    }
    self->lastPath = ws->path;
    if (!self->opt_.mux) {
      co_await relay(ws->conn, self);
      co_return;
    }
    transport::mux::SessionConfig cfg;
    cfg.preface = false;
    cfg.keep_alive_interval = std::chrono::milliseconds(0);
    auto s = co_await transport::mux::Session::Server(ws->conn, cfg);
    if (!s) co_return;
    for (;;) {
      auto st = co_await (*s)->Accept();
      if (!st) break;
      asio::co_spawn(ws->conn->GetExecutor(), relay(*st, self), asio::detached);
    }
    (*s)->Close();
  }

  Options opt_;
  std::shared_ptr<net::TcpListener> listener_;
};

}  // namespace veltrane::testing
