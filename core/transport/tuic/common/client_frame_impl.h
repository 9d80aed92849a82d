// The member definitions of client_frame.h, for the versions' client.cpp.
#pragma once

#include "core/transport/tuic/common/client_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::tuic::common {

template <class V>
std::shared_ptr<ClientT<V>> ClientT<V>::New(typename V::Option opt, bool udp, DialFunc dial) {
  auto c = std::shared_ptr<ClientT>(new ClientT(std::move(opt), udp, std::move(dial)));
  c->logNew();
  return c;
}

template <class V>
void ClientT<V>::startTasks(const quic::ConnectionPtr& conn) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, sendAuthentication(conn), asio::detached);
  if (udp_ && opt_.RelayMode == UdpRelayMode::Quic) asio::co_spawn(ex, handleUniStreams(self(), conn), asio::detached);
  if (V::ReadsDatagrams(opt_, udp_)) asio::co_spawn(ex, handleMessages(self(), conn), asio::detached);
}

template <class V>
asio::awaitable<void> ClientT<V>::sendAuthentication(quic::ConnectionPtr conn) {
  auto keep = shared_from_this();
  deferQuicConn(conn, co_await V::SendAuthentication(opt_, conn));
}

template <class V>
asio::awaitable<void> ClientT<V>::handleMessages(std::weak_ptr<ClientT> weak, quic::ConnectionPtr conn) {
  using W = typename V::Wire;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->deferQuicConn(conn, d.error());
      co_return;
    }
    Reader r(*d);
    auto head = ReadCommandHeadT<W>(r);
    if (!head || head->TYPE != W::CommandType::Packet) continue;  // Heartbeat and the rest: ignored
    auto p = V::ReadPacketWithHead(*head, r);
    if (!p) continue;
    if (self->udp_ && self->opt_.RelayMode == UdpRelayMode::Native) self->deliver(std::move(*p));
  }
}

template <class V>
asio::awaitable<void> ClientT<V>::handleUniStreams(std::weak_ptr<ClientT> weak, quic::ConnectionPtr conn) {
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
          auto all = co_await ReadUniStream(s, 65535 + V::kPacketOverhead + 256);
          Reader rd(all);
          auto p = ReadCommand<typename V::Wire>(rd, V::ReadPacketWithHead);
          if (auto self = weak.lock(); p && self) self->deliver(std::move(*p));
        },
        asio::detached);
  }
}

template <class V>
asio::awaitable<Result<net::ConnPtr>> ClientT<V>::DialContext(Context::Ptr ctx, socks5::AddrView dest) {
  auto addr = NewAddressSocks(dest);
  if (!addr) co_return addr.error();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (!acquire()) co_return ErrTooManyOpenStreams;
  auto c = co_await openStream(*conn);
  if (!c) co_return c.error();
  std::vector<uint8_t> b;
  ConnectT<typename V::Wire>{.ADDR = std::move(*addr)}.WriteTo(b);
  auto w = co_await (*c)->Write(b);
  if (w.ec) {
    (*c)->Close();
    deferQuicConn(*conn, Error(w.ec));
    co_return Error(w.ec);
  }
  co_return co_await V::Established(opt_, *c);
}

template <class V>
asio::awaitable<Result<net::PacketConnPtr>> ClientT<V>::ListenPacket(Context::Ptr ctx) {
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (!acquire()) co_return ErrTooManyOpenStreams;
  co_return net::PacketConnPtr(
      sessions_.Add(V::DrawId, [&](Id id) { return std::make_shared<PacketSessionT<V>>(self(), *conn, id); }));
}

template <class V>
PacketSessionT<V>::PacketSessionT(std::shared_ptr<ClientT<V>> c, quic::ConnectionPtr conn, Id id)
    : client_(std::move(c)), conn_(std::move(conn)), id_(id), queue_(std::make_shared<Queue>(conn_->GetExecutor())) {}

template <class V>
PacketSessionT<V>::~PacketSessionT() {
  Close();
}

template <class V>
asio::awaitable<net::PacketResult> PacketSessionT<V>::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    if (closed_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    auto p = co_await queue_->Pop();
    if (!p) co_return net::PacketResult{0, {}, p.error().Code()};
    auto whole = reassembly_.Feed(std::move(*p));
    if (!whole) continue;
    size_t n = std::min(b.size(), whole->DATA.size());
    std::copy_n(whole->DATA.begin(), n, b.begin());
    co_return net::PacketResult{n, whole->ADDR.UDPAddr(), {}};
  }
}

template <class V>
std::optional<std::error_code> PacketSessionT<V>::TryWriteTo(std::span<const uint8_t> b, const net::Address& to) {
  const auto& opt = client_->opt_;
  if (auto ec = V::CheckSize(opt, b.size())) return ec;
  if (closed_) return make_error_code(NetErrc::closed);
  // A flow writes to one destination over and over: its address is encoded
  // once.
  if (!lastAddr_ || !(lastTo_ == to)) {
    auto addr = NewAddressNetAddr(to);
    if (!addr) return addr.error().Code();
    lastAddr_ = std::move(*addr);
    lastTo_ = to;
  }
  auto now = V::SendNow(opt, conn_, id_, *lastAddr_, b);
  if (!now) return std::nullopt;
  client_->deferQuicConn(conn_, *now);
  return *now ? now->Code() : std::error_code{};
}

template <class V>
asio::awaitable<std::error_code> PacketSessionT<V>::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  // Most packets go out at once as one datagram.
  if (auto done = TryWriteTo(b, to)) co_return *done;
  Error err = co_await V::SendPacket(client_->opt_, conn_, id_, *lastAddr_, b);
  client_->deferQuicConn(conn_, err);
  co_return err ? err.Code() : std::error_code{};
}

template <class V>
std::error_code PacketSessionT<V>::Close() {
  if (closed_.exchange(true)) return {};
  queue_->Close();
  client_->sessions_.Remove(id_, queue_);
  // The Dissociate goes out on its own; the session does not wait for it.
  asio::co_spawn(
      conn_->GetExecutor(),
      [conn = conn_, id = id_]() -> asio::awaitable<void> {
        DissociateT<typename V::Wire> d;
        d.ASSOC_ID = id;
        std::vector<uint8_t> b;
        d.WriteTo(b);
        co_await SendUniStream(conn, b);
      },
      asio::detached);
  client_->releaseLater(conn_);
  return {};
}

}  // namespace veltrane::transport::tuic::common
