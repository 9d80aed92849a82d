#include "core/transport/tuic/v5/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::tuic::v5 {

using common::Random32;

std::shared_ptr<Client> Client::New(ClientOption opt, bool udp, DialFunc dial) {
  auto c = std::shared_ptr<Client>(new Client(std::move(opt), udp, std::move(dial)));
  c->logNew();
  return c;
}

void Client::startTasks(const quic::ConnectionPtr& conn) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, sendAuthentication(conn), asio::detached);
  if (udp_ && opt_.RelayMode == UdpRelayMode::Quic) asio::co_spawn(ex, handleUniStreams(self(), conn), asio::detached);
  asio::co_spawn(ex, handleMessages(self(), conn), asio::detached);
}

asio::awaitable<void> Client::sendAuthentication(quic::ConnectionPtr conn) {
  auto keep = shared_from_this();
  Error err;
  auto s = co_await conn->OpenUniStream(false);
  if (!s) {
    err = s.error();
  } else if (auto hs = co_await conn->HandshakeDone()) {
    err = hs;
  } else if (auto token = GenToken(*conn, opt_.Uuid, opt_.Password); !token) {
    err = token.error();
  } else {
    std::vector<uint8_t> b;
    NewAuthenticate(opt_.Uuid, *token).WriteTo(b);
    auto w = co_await (*s)->Write(b);
    if (w.ec) err = Error(w.ec);
    (*s)->Close();
  }
  deferQuicConn(conn, err);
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
    if (!p) continue;
    if (self->udp_ && self->opt_.RelayMode == UdpRelayMode::Native) self->deliver(std::move(*p));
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
          // One command per stream: read it whole, within one packet's size.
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
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<net::PacketConnPtr>> Client::ListenPacket(Context::Ptr ctx) {
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (!acquire()) co_return ErrTooManyOpenStreams;
  auto draw = [] {
    // Ids 0..65534.
    return static_cast<uint16_t>(Random32() % 65535);
  };
  co_return net::PacketConnPtr(
      sessions_.Add(draw, [&](uint16_t id) { return std::make_shared<PacketSession>(self(), *conn, id); }));
}

PacketSession::PacketSession(std::shared_ptr<Client> c, quic::ConnectionPtr conn, uint16_t id)
    : client_(std::move(c)), conn_(std::move(conn)), id_(id),
      queue_(std::make_shared<PacketQueue>(conn_->GetExecutor())) {}

PacketSession::~PacketSession() { Close(); }

asio::awaitable<net::PacketResult> PacketSession::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    if (closed_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    auto p = co_await queue_->Pop();
    if (!p) co_return net::PacketResult{0, {}, p.error().Code()};
    auto whole = defrag_.Feed(std::move(*p));
    if (!whole) continue;
    size_t n = std::min(b.size(), whole->DATA.size());
    std::copy_n(whole->DATA.begin(), n, b.begin());
    co_return net::PacketResult{n, whole->ADDR.UDPAddr(), {}};
  }
}

asio::awaitable<std::error_code> PacketSession::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (b.size() > 65535) co_return make_error_code(quic::Errc::datagram_too_large);
  if (closed_) co_return make_error_code(NetErrc::closed);
  // A flow writes to one destination over and over: its address is encoded
  // once.
  if (!lastAddr_ || !(lastTo_ == to)) {
    auto addr = NewAddressNetAddr(to);
    if (!addr) co_return addr.error().Code();
    lastAddr_ = std::move(*addr);
    lastTo_ = to;
  }
  const uint16_t pktID = static_cast<uint16_t>(Random32());
  Error err;
  const size_t size = client_->opt_.MaxUdpRelayPacketSize;
  if (client_->opt_.RelayMode == UdpRelayMode::Native && b.size() <= size) {
    // The common case, built in a buffer of the thread's without a copy of
    // the payload first.
    thread_local std::vector<uint8_t> d;
    d.clear();
    AppendPacket(d, id_, pktID, 1, 0, *lastAddr_, b);
    err = conn_->SendDatagram(d);
    if (!err.Is(make_error_code(quic::Errc::datagram_too_large))) {
      client_->deferQuicConn(conn_, err);
      co_return err ? err.Code() : std::error_code{};
    }
  }
  Packet p = NewPacket(id_, pktID, 1, 0, std::vector<uint8_t>(b.begin(), b.end()), *lastAddr_);
  if (client_->opt_.RelayMode == UdpRelayMode::Native) {
    // Too large for one datagram (by our setting or by the path): cut it
    // to what the path takes.
    if (p.DATA.size() > size || err.Is(make_error_code(quic::Errc::datagram_too_large))) {
      size_t max = conn_->MaxDatagramPayload();
      const size_t cut = std::min(size, max > PacketOverhead ? max - PacketOverhead : 0);
      auto frags = FragmentPacket(p, cut);
      if (!frags) {
        err = frags.error();
      } else {
        err = {};
        for (auto& f : *frags)
          if ((err = conn_->SendDatagram(f))) break;
      }
    }
  } else {
    std::vector<uint8_t> d;
    p.WriteTo(d);
    err = co_await common::SendUniStream(conn_, d);
  }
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

}  // namespace veltrane::transport::tuic::v5
