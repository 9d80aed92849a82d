// One Hysteria 2 UDP session on a QUIC connection, as either side sees it:
// a write becomes a UDP message of the session (fragmented to the MTU),
// messages of its ID are reassembled into the read queue. The address of a
// message is the destination on the client's side and the source of a
// reply on the server's, so both roles use the same conn.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/transport/hysteria2/protocol.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace veltrane::transport::hysteria2 {

class UDPSessionConn final : public net::PacketConn {
 public:
  // Whole messages waiting for a read; later ones are dropped.
  static constexpr size_t kQueue = 256;

  // closed runs on the connection's executor once Close was called (the
  // owner forgets the session there).
  UDPSessionConn(quic::ConnectionPtr qc, uint32_t id, size_t mtu, std::function<void()> closed);
  ~UDPSessionConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return qc_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint) override {}
  bool HonoursDeadlines() const override { return true; }

  uint32_t ID() const { return id_; }
  // On the connection's executor: a message of this session arrived.
  void Deliver(UDPMessage m);
  // On the connection's executor: the connection ended.
  void End();

 private:
  asio::awaitable<net::PacketResult> read(std::span<uint8_t> b);

  quic::ConnectionPtr qc_;
  asio::any_io_executor ex_;
  const uint32_t id_;
  const size_t mtu_;
  std::function<void()> closed_fn_;
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> packetID_{1};
  // On ex_ only.
  asio::steady_timer wake_;
  net::TimePoint deadline_{};
  Defragger defrag_;
  std::deque<UDPMessage> queue_;
  bool ended_ = false;
};

// Hands every datagram of qc to the session find returns for its ID
// (nullptr: dropped), until the connection ends; runs on qc's executor.
asio::awaitable<void> DeliverDatagrams(quic::ConnectionPtr qc,
                                       std::function<std::shared_ptr<UDPSessionConn>(const UDPMessage&)> find);

}  // namespace veltrane::transport::hysteria2
