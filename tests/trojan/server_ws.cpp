#include "tests/trojan/server_ws.h"

namespace trojantest {

asio::awaitable<veltrane::Result<veltrane::net::ConnPtr>> AcceptWebsocket(veltrane::net::ConnPtr, bool) {
  co_return veltrane::Error::New("websocket: not built");
}

}  // namespace trojantest
