#include "tests/support/carrier_server.h"

#include "core/common/http2/http2.h"
#include "core/component/tls/conn.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/websocket.h"

#include <cstdio>

namespace veltrane::testing {

asio::awaitable<Result<net::ConnPtr>> AcceptWebsocket(net::ConnPtr c, bool upgrade) {
  auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(std::move(c));
  if (!up) co_return up.error();
  if (up->httpUpgrade != upgrade) co_return Error::Format("unexpected upgrade mode on {}", up->path);
  co_return up->conn;
}

asio::awaitable<net::ConnPtr> AcceptTls(net::ConnPtr raw, const std::shared_ptr<const tls::Config>& tls) {
  if (!tls) co_return raw;
  auto t = co_await tls::AcceptContext(Context::Background(), raw, tls);
  if (!t) {
    std::fprintf(stderr, "tls: %s\n", t.error().Message().c_str());
    co_return nullptr;
  }
  co_return *t;
}

asio::awaitable<void> ServeCarrier(net::ConnPtr c, const std::string& carrier, StreamServer serve) {
  if (carrier == "grpc") {
    auto session = http2::Session::Server(c, {}, transport::gun::NewServerHandler("GunService", nullptr, serve));
    co_await session->Wait();
    co_return;
  }
  if (carrier != "tcp") {
    auto ws = co_await AcceptWebsocket(c, carrier == "upgrade");
    if (!ws) {
      std::fprintf(stderr, "websocket: %s\n", ws.error().Message().c_str());
      co_return;
    }
    c = *ws;
  }
  co_await serve(c);
}

}  // namespace veltrane::testing
