// A test-only server of the gost-plugin: optional TLS, the WebSocket
// upgrade (our server side), then either the stream itself or the streams
// of an smux session in its bare framing (our server side), each relayed
// to one upstream such as ss-server.
#pragma once

#include "core/transport/vmess/websocket.h"
#include "tests/gost/test_listener.h"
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

  GostWebsocketTestServer(asio::io_context& io, Options opt)
      : opt_(std::move(opt)),
        listener_(io,
                  {.tls = opt_.tls, .mux = opt_.mux,
                   .upgrade = [this](net::ConnPtr c) { return upgrade(std::move(c), this); }},
                  [this](net::ConnPtr c) { return relay(std::move(c), this); }) {}
  uint16_t Port() const { return listener_.Port(); }
  std::atomic<int> streams{0};
  std::string lastPath;

 private:
  static asio::awaitable<net::ConnPtr> upgrade(net::ConnPtr c, GostWebsocketTestServer* self) {
    auto ws = co_await transport::vmess::StreamUpgradedWebsocketConn(c);
    if (!ws) co_return nullptr;
    self->lastPath = ws->path;
    co_return ws->conn;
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

  Options opt_;
  GostTestListener listener_;
};

}  // namespace veltrane::testing
