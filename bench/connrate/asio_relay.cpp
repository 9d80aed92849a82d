// The asio relay: the epoll relay's job on the engine's event library, as
// the engine is built with it (C++ coroutines, Asio's reactor, one
// io_context a CPU), with nothing of the engine above it.
#include "bench/connrate/peers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <csignal>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// No authentication, IPv4 targets, as the other relays.
asio::awaitable<void> Serve(tcp::socket client) {
  uint8_t b[10];
  auto [e1, n1] = co_await asio::async_read(client, asio::buffer(b, 3), kNoThrow);
  if (e1 || b[0] != 5) co_return;
  static const uint8_t kNoAuth[2] = {5, 0};
  auto [e2, n2] = co_await asio::async_write(client, asio::buffer(kNoAuth), kNoThrow);
  if (e2) co_return;
  auto [e3, n3] = co_await asio::async_read(client, asio::buffer(b, 10), kNoThrow);
  if (e3 || b[1] != 1 || b[3] != 1) co_return;
  uint32_t ip;
  uint16_t port;
  std::memcpy(&ip, b + 4, 4);
  std::memcpy(&port, b + 8, 2);
  tcp::socket remote(client.get_executor());
  auto [e4] = co_await remote.async_connect({asio::ip::address_v4(ntohl(ip)), ntohs(port)}, kNoThrow);
  uint8_t reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (e4) reply[1] = 5;
  auto [e5, n5] = co_await asio::async_write(client, asio::buffer(reply), kNoThrow);
  if (e4 || e5) co_return;
  remote.set_option(tcp::no_delay(true));
  co_await (Pipe(client, remote) && Pipe(remote, client));
}

asio::awaitable<void> Accept(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kNoThrow);
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(a.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

}  // namespace

void ServeAsioRelay(const std::vector<int>& listeners, const CpuSet& cpus) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < listeners.size(); ++i) {
    CpuSet on = i < cpus.cpus.size() ? CpuSet{{cpus.cpus[i]}} : CpuSet{};
    workers.emplace_back([fd = listeners[i], on] {
      PinThisThread(on);
      asio::io_context io(1);
      tcp::acceptor a(io, tcp::v4(), fd);
      asio::co_spawn(io, Accept(a), asio::detached);
      io.run();
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace bench
