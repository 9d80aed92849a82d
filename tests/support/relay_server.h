// What the test-only protocol servers share: dialling the destination a
// client asked for and relaying the stream to it.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace veltrane::testing {

inline asio::awaitable<Result<net::ConnPtr>> DialTcp(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver r(ex);
  boost::system::error_code ec;
  auto eps = co_await r.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::Format("resolve {}: {}", host, ec.message());
  asio::ip::tcp::socket s(ex);
  co_await asio::async_connect(s, eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::Format("dial tcp {}:{}: {}", host, port, ec.message());
  // Not inherited by the programs a test starts: an engine started later
  // would keep this connection open after the test has closed it.
  ::fcntl(s.native_handle(), F_SETFD, ::fcntl(s.native_handle(), F_GETFD) | FD_CLOEXEC);
  co_return net::ConnPtr(std::make_shared<net::TcpConn>(std::move(s)));
}

// Relays c to "host:port" ("[v6]:port" too); a failed dial closes c.
inline asio::awaitable<void> RelayTo(net::ConnPtr c, const std::string& dest) {
  auto colon = dest.rfind(':');
  std::string host = dest.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto up = co_await DialTcp(host, uint16_t(std::stoi(dest.substr(colon + 1))));
  if (!up) {
    c->Close();
    co_return;
  }
  co_await net::Relay(c, *up);
}

}  // namespace veltrane::testing
