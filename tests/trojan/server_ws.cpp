#include "tests/trojan/server_ws.h"

#include "core/transport/vmess/websocket.h"

namespace trojantest {

asio::awaitable<veltrane::Result<veltrane::net::ConnPtr>> AcceptWebsocket(veltrane::net::ConnPtr c, bool upgrade) {
  auto up = co_await veltrane::transport::vmess::StreamUpgradedWebsocketConn(std::move(c));
  if (!up) co_return up.error();
  if (up->httpUpgrade != upgrade) co_return veltrane::Error::Format("unexpected upgrade mode on {}", up->path);
  co_return up->conn;
}

}  // namespace trojantest
