#include "core/transport/tuic/server.h"

#include "core/common/utils/uuid.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/common/quic.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/tuic/v5/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::transport::tuic {

// One accepted connection and its version handlers (null when disabled).
struct Server::Conn {
  quic::ConnectionPtr conn;
  common::ServerHandlerPtr v4, v5;
  common::ServerHandler* For(uint8_t version) const {
    if (version == v4::VER) return v4.get();
    if (version == v5::VER) return v5.get();
    return nullptr;
  }
};

Server::Server(ServerOption opt, quic::ListenerPtr l) : opt_(std::move(opt)), listener_(std::move(l)) {
  v4opt_ = {opt_.HandleTcpFn, opt_.HandleUdpFn, opt_.TakeUdpFn, opt_.MaxUdpRelayPacketSize, opt_.RefusedFn};
  v5opt_ = {opt_.HandleTcpFn, opt_.HandleUdpFn, opt_.TakeUdpFn,
            std::min(opt_.MaxUdpRelayPacketSize, v5::MaxFragmentSize), opt_.RefusedFn};
  if (!opt_.Tokens.empty()) tokens_ = std::make_shared<const v4::Tokens>(opt_.Tokens);
  if (!opt_.Users.empty()) users_ = std::make_shared<const v5::Users>(opt_.Users);
}

Result<std::shared_ptr<Server>> Server::New(ServerOption opt, net::PacketConnPtr pc) {
  auto l = common::ListenEarlyData(std::move(pc), opt.TlsConfig, opt.QuicConfig);
  if (!l) return l.error();
  return std::shared_ptr<Server>(new Server(std::move(opt), std::move(*l)));
}

asio::awaitable<Error> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return c.error();
    ServeConnection(std::move(*c));
  }
}

void Server::ServeConnection(quic::ConnectionPtr c) {
  common::SetCongestionController(*c, opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
  auto st = std::make_shared<Conn>();
  st->conn = c;
  const std::string uuid = utils::NewUUIDV4().String();
  if (tokens_) st->v4 = v4::NewServerHandler(v4opt_, tokens_, c, uuid);
  if (users_) st->v5 = v5::NewServerHandler(v5opt_, users_, c, uuid);
  asio::co_spawn(c->GetExecutor(), handle(std::move(st)), asio::detached);
}

asio::awaitable<void> Server::handle(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  auto ex = c->conn->GetExecutor();
  asio::co_spawn(ex, uniStreams(c), asio::detached);
  asio::co_spawn(ex, streams(c), asio::detached);
  datagrams(c);
  // The handshake, or the end of the connection (the QUIC layer ends one
  // whose handshake outlasts its idle time-out).
  (void)co_await c->conn->HandshakeDone();
  auto t = std::make_shared<asio::steady_timer>(ex, opt_.AuthenticationTimeout);
  auto ended = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [](quic::ConnectionPtr conn, std::shared_ptr<asio::steady_timer> t, std::shared_ptr<bool> ended)
          -> asio::awaitable<void> {
        (void)co_await conn->Done();
        *ended = true;
        t->cancel();
      }(c->conn, t, ended),
      asio::detached);
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!*ended) {
    const bool authed = (c->v4 && c->v4->AuthOk()) || (c->v5 && c->v5->AuthOk());
    if (!authed) {
      if (c->v4) c->v4->HandleTimeout();
      if (c->v5) c->v5->HandleTimeout();
    }
    while (!*ended) {
      t->expires_at(asio::steady_timer::time_point::max());
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // A version the client never authenticated with would hold its waiters
  // for good.
  if (c->v4) c->v4->HandleEnd();
  if (c->v5) c->v5->HandleEnd();
}

void Server::datagrams(const std::shared_ptr<Conn>& c) {
  // Straight from the connection's receive path to the version's handler.
  c->conn->HandleDatagrams([weak = std::weak_ptr<Conn>(c)](std::span<const uint8_t> d) {
    auto c = weak.lock();
    if (!c || d.empty()) return;
    if (auto* h = c->For(d[0])) h->HandleMessage(d);
  });
}

asio::awaitable<void> Server::streams(std::shared_ptr<Conn> c) {
  for (;;) {
    auto s = co_await c->conn->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(c->conn->GetExecutor(), stream(c, std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> Server::stream(std::shared_ptr<Conn> c, quic::StreamPtr s) {
  auto conn = std::make_shared<common::StreamConn>(std::move(s), nullptr);
  auto first = co_await conn->PeekByte();
  auto* h = first ? c->For(*first) : nullptr;
  if (!h) {
    conn->Close();
    co_return;
  }
  co_await h->HandleStream(std::move(conn));
}

asio::awaitable<void> Server::uniStreams(std::shared_ptr<Conn> c) {
  for (;;) {
    auto s = co_await c->conn->AcceptUniStream();
    if (!s) co_return;
    asio::co_spawn(c->conn->GetExecutor(), uniStream(c, std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> Server::uniStream(std::shared_ptr<Conn> c, quic::StreamPtr s) {
  // One command per stream, at most one packet's size; read to its end,
  // then its reading side is cancelled with code 0.
  auto all = co_await common::ReadUniStream(std::move(s), 65535 + v5::PacketOverhead + 256);
  if (all.empty()) co_return;
  if (auto* h = c->For(all[0])) co_await h->HandleUniStream(std::move(all));
}

}  // namespace veltrane::transport::tuic
