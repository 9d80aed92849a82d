#include "core/transport/tuic/v4/client.h"

#include "core/common/net/adapters.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::tuic::v4 {

const Error ErrConnectFailed = Error::New("connect failed");

std::shared_ptr<Client> Client::New(ClientOption opt, bool udp, DialFunc dial) {
  auto c = std::shared_ptr<Client>(new Client(std::move(opt), udp, std::move(dial)));
  c->logNew();
  return c;
}

void Client::startTasks(const quic::ConnectionPtr& conn) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, sendAuthentication(conn), asio::detached);
  // A TCP client reads neither datagrams nor unidirectional streams.
  if (!udp_) return;
  if (opt_.RelayMode == UdpRelayMode::Native) asio::co_spawn(ex, handleMessages(self(), conn), asio::detached);
  else asio::co_spawn(ex, handleUniStreams(self(), conn), asio::detached);
}

asio::awaitable<void> Client::sendAuthentication(quic::ConnectionPtr conn) {
  auto keep = shared_from_this();
  // The token is the same for every connection: it may leave in early data.
  std::vector<uint8_t> b;
  NewAuthenticate(opt_.Token).WriteTo(b);
  deferQuicConn(conn, co_await common::SendUniStream(conn, b));
}

asio::awaitable<void> Client::handleMessages(std::weak_ptr<Client> weak, quic::ConnectionPtr conn) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->deferQuicConn(conn, d.error());
      co_return;
    }
    Reader r(*d);
    auto head = ReadCommandHead(r);
    if (!head || head->TYPE != CommandType::Packet) continue;  // Heartbeat and the rest: ignored
    auto p = ReadPacketWithHead(*head, r);
    if (p) self->deliver(std::move(*p));
  }
}

asio::awaitable<void> Client::handleUniStreams(std::weak_ptr<Client> weak, quic::ConnectionPtr conn) {
  for (;;) {
    auto s = co_await conn->AcceptUniStream();
    if (auto self = weak.lock(); !self || !s) {
      if (self) self->deferQuicConn(conn, s.error());
      co_return;
    }
    asio::co_spawn(
        conn->GetExecutor(),
        [weak, s = *s]() -> asio::awaitable<void> {
          auto all = co_await common::ReadUniStream(s, 65535 + PacketOverhead + 256);
          Reader rd(all);
          auto p = ReadPacket(rd);
          if (auto self = weak.lock(); p && self) self->deliver(std::move(*p));
        },
        asio::detached);
  }
}

void Client::deliver(Packet p) {
  const auto id = p.ASSOC_ID;
  sessions_.Deliver(id, std::move(p));
}

void Client::closeSessions() { sessions_.CloseAll(); }

namespace {

// Reads the Response to a Connect under the request time-out.
asio::awaitable<Error> readResponse(net::Conn& c, std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) c.SetReadDeadline(net::Clock::now() + timeout);
  auto r = co_await ReadResponse(c);
  if (!r) co_return r.error();
  if (!r->IsSucceed()) co_return ErrConnectFailed;
  c.SetReadDeadline(net::kNoDeadline);
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Client::DialContext(Context::Ptr ctx, socks5::AddrView dest) {
  auto addr = NewAddressSocks(dest);
  if (!addr) co_return addr.error();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (!acquire()) co_return ErrTooManyOpenStreams;
  auto c = co_await openStream(*conn);
  if (!c) co_return c.error();
  std::vector<uint8_t> b;
  NewConnect(std::move(*addr)).WriteTo(b);
  auto w = co_await (*c)->Write(b);
  if (w.ec) {
    (*c)->Close();
    deferQuicConn(*conn, Error(w.ec));
    co_return Error(w.ec);
  }
  // The Response's errors are the stream's own: they never abandon the
  // connection.
  std::shared_ptr<common::StreamConn> stream = *c;
  const auto timeout = opt_.RequestTimeout;
  if (opt_.FastOpen) {
    co_return net::NewEarlyConn(stream, [stream, timeout]() -> asio::awaitable<Error> {
      Error err = co_await readResponse(*stream, timeout);
      if (err) stream->Close();
      co_return err;
    });
  }
  if (Error err = co_await readResponse(*stream, timeout)) {
    stream->Close();
    co_return err;
  }
  co_return net::ConnPtr(stream);
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(Context::Ptr ctx) {
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (!acquire()) co_return ErrTooManyOpenStreams;
  auto draw = [] {
    return common::Random32();  // any 32-bit value
  };
  co_return net::PacketConnPtr(
      sessions_.Add(draw, [&](uint32_t id) { return std::make_shared<PacketSession>(self(), *conn, id); }));
}

PacketSession::PacketSession(std::shared_ptr<Client> c, quic::ConnectionPtr conn, uint32_t id)
    : client_(std::move(c)), conn_(std::move(conn)), id_(id),
      queue_(std::make_shared<PacketQueue>(conn_->GetExecutor())) {}

PacketSession::~PacketSession() { Close(); }

asio::awaitable<net::PacketResult> PacketSession::ReadFrom(std::span<uint8_t> b) {
  if (closed_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
  auto p = co_await queue_->Pop();
  if (!p) co_return net::PacketResult{0, {}, p.error().Code()};
  size_t n = std::min(b.size(), p->DATA.size());
  std::copy_n(p->DATA.begin(), n, b.begin());
  co_return net::PacketResult{n, p->ADDR.UDPAddr(), {}};
}

asio::awaitable<std::error_code> PacketSession::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  const auto& opt = client_->opt_;
  // No fragmentation: a packet either fits the relay size or is refused.
  if (opt.RelayMode == UdpRelayMode::Native && b.size() > opt.MaxUdpRelayPacketSize)
    co_return make_error_code(quic::Errc::datagram_too_large);
  if (b.size() > 65535) co_return make_error_code(quic::Errc::datagram_too_large);
  if (closed_) co_return make_error_code(NetErrc::closed);
  auto addr = NewAddressNetAddr(to);
  if (!addr) co_return addr.error().Code();
  Packet p = NewPacket(id_, std::vector<uint8_t>(b.begin(), b.end()), std::move(*addr));
  std::vector<uint8_t> d;
  p.WriteTo(d);
  Error err;
  if (opt.RelayMode == UdpRelayMode::Native) err = conn_->SendDatagram(d);
  else err = co_await common::SendUniStream(conn_, d);
  client_->deferQuicConn(conn_, err);
  co_return err ? err.Code() : std::error_code{};
}

std::error_code PacketSession::Close() {
  if (closed_.exchange(true)) return {};
  queue_->Close();
  client_->sessions_.Remove(id_, queue_);
  // The Dissociate goes out on its own; the session does not wait for it.
  asio::co_spawn(
      conn_->GetExecutor(),
      [conn = conn_, id = id_]() -> asio::awaitable<void> {
        Dissociate d;
        d.ASSOC_ID = id;
        std::vector<uint8_t> b;
        d.WriteTo(b);
        co_await common::SendUniStream(conn, b);
      },
      asio::detached);
  client_->releaseLater(conn_);
  return {};
}

}  // namespace veltrane::transport::tuic::v4
