#include "core/testing/async.h"

namespace veltrane::testing {

TcpPair MakeTcpPair(asio::io_context& io) {
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!l) throw std::runtime_error(l.error().Message());
  auto lis = *l;
  auto port = lis->Addr().Port();
  auto co = [](std::shared_ptr<net::TcpListener> lis, uint16_t port,
               asio::io_context& io) -> asio::awaitable<TcpPair> {
    auto dial = net::DialTCP(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), port});
    auto c = co_await std::move(dial);
    if (!c) throw std::runtime_error(c.error().Message());
    auto s = co_await lis->Accept();
    if (!s) throw std::runtime_error(s.error().Message());
    co_return TcpPair{*c, std::static_pointer_cast<net::TcpConn>(*s)};
  };
  auto pair = RunCo<TcpPair>(io, co(lis, port, io));
  lis->Close();
  return pair;
}

}  // namespace veltrane::testing
