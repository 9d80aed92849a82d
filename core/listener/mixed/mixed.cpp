#include "core/listener/mixed/mixed.h"

#include "core/listener/http/server.h"
#include "core/listener/socks/socks.h"

namespace veltrane::listener::mixed {

asio::awaitable<void> serveMixed(net::ConnPtr c, ProxyConn pc) {
  auto conn = net::NewBufferedConn(c);
  const int first = co_await PeekFirstByte(*conn);
  if (first == 4) {
    co_await socks::HandleSocks4(conn, std::move(pc));
  } else if (first == 5) {
    co_await socks::HandleSocks5(conn, std::move(pc));
  } else if (first >= 0) {
    co_await http::HandleConn(conn, std::move(pc));
  } else {
    conn->Close();
  }
}

}  // namespace veltrane::listener::mixed
