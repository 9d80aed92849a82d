// The client of either version over the version's strategy V:
//   V::Wire, V::Packet, V::Option (with RelayMode, MaxUdpRelayPacketSize,
//     MaxOpenStreams), V::Reassembly (see NoReassembly), V::kName;
//   V::ReadsDatagrams(opt, udp): whether the connection's datagrams are
//     read (a UDP client in native mode delivers them);
//   V::SendAuthentication(opt, conn);
//   V::Established(opt, stream): the stream after its Connect went out;
//   V::DrawId(): an association id;
//   V::CheckSize(opt, size): the refusal of a payload before anything else;
//   V::SendNow(opt, conn, id, addr, payload): one packet out as one
//     datagram, or none when it needs V::SendPacket, which sends any.
// The member definitions are in client_frame_impl.h, instantiated by each
// version's client.cpp.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/packet.h"
#include "core/common/net/try_write.h"
#include "core/common/quic/quic.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/common/wire.h"

#include <atomic>
#include <memory>
#include <optional>

namespace veltrane::transport::tuic::common {

template <class V>
class ClientT;

// One UDP association of the client.
template <class V>
class PacketSessionT final : public net::PacketConn, public net::TryPacketWriter {
 public:
  using Id = typename V::Wire::AssocId;
  using Queue = PacketQueue<typename V::Packet>;
  PacketSessionT(std::shared_ptr<ClientT<V>> c, quic::ConnectionPtr conn, Id id);
  ~PacketSessionT() override;
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  // A packet that goes out as one datagram; fragments and uni streams wait.
  std::optional<std::error_code> TryWriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { SetReadDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { queue_->SetReadDeadline(t); }
  const std::shared_ptr<Queue>& queue() const { return queue_; }
  void SetWriteDeadline(net::TimePoint) override {}
  Id ID() const { return id_; }

 private:
  std::shared_ptr<ClientT<V>> client_;
  quic::ConnectionPtr conn_;
  Id id_;
  std::shared_ptr<Queue> queue_;
  typename V::Reassembly reassembly_;
  std::atomic<bool> closed_{false};
  net::Address lastTo_;                                 // the last destination written to
  std::optional<AddressT<typename V::Wire>> lastAddr_;  // and its encoding
};

template <class V>
class ClientT final : public ClientBase {
 public:
  using Packet = typename V::Packet;
  using Id = typename V::Wire::AssocId;

  static std::shared_ptr<ClientT> New(typename V::Option opt, bool udp, DialFunc dial);

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx) override;
  const typename V::Option& Option() const { return opt_; }

 private:
  friend class PacketSessionT<V>;
  ClientT(typename V::Option opt, bool udp, DialFunc dial)
      : ClientBase(V::kName, udp, opt.MaxOpenStreams, std::move(dial)), opt_(std::move(opt)) {}
  std::shared_ptr<ClientT> self() { return std::static_pointer_cast<ClientT>(shared_from_this()); }
  void startTasks(const quic::ConnectionPtr& conn) override;
  void closeSessions() override { sessions_.CloseAll(); }
  asio::awaitable<void> sendAuthentication(quic::ConnectionPtr conn);
  // The readers hold the client weakly: a client dropped without Close
  // still closes its connection.
  static asio::awaitable<void> handleMessages(std::weak_ptr<ClientT> weak, quic::ConnectionPtr conn);
  static asio::awaitable<void> handleUniStreams(std::weak_ptr<ClientT> weak, quic::ConnectionPtr conn);
  void deliver(Packet p) {
    const auto id = p.ASSOC_ID;
    sessions_.Deliver(id, std::move(p));
  }

  const typename V::Option opt_;
  SessionTable<Id, Packet> sessions_;
};

}  // namespace veltrane::transport::tuic::common
