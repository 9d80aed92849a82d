// The sender of one UDP NAT entry: a queue of the client's datagrams that a
// loop sends through the entry's proxied packet connection, and the
// mapping between the destinations the client named and the addresses
// actually used, so replies come back from the address the client sent to.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/constant/packet.h"
#include "core/tunnel/queue.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace veltrane::tunnel {

class queuedPacketSender final : public constant::PacketSender {
 public:
  // Datagrams an entry holds while it is set up or busy.
  static constexpr size_t kQueueSize = 128;
  // Datagrams taken from the queue at once: consecutive ones to the same
  // address leave in one batch (WriteBatchTo), in the order they came.
  static constexpr size_t kBatch = 64;

  queuedPacketSender();
  ~queuedPacketSender() override;

  // Never waits: a closed sender or a full queue drops the datagram.
  void Send(constant::PacketAdapterPtr packet) override;
  asio::awaitable<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override;
  // First mapping wins for each key; a stored invalid address counts as none.
  void AddMapping(const constant::Metadata& origin, const constant::Metadata& dial) override;
  netip::IPAddr RestoreReadFrom(const netip::IPAddr& addr) override;
  Error DoSniff(constant::Metadata&) override { return {}; }
  void Close() override;

 private:
  // The address packet goes to (resolved and mapped on its first use);
  // none when it cannot be sent.
  asio::awaitable<net::Address> targetOf(const constant::PacketConnPtr& conn, const constant::PacketAdapterPtr& packet);
  // targetOf when the destination is mapped already, with no coroutine;
  // none otherwise.
  net::Address mappedTarget(const constant::Metadata& m);

  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  BoundedQueue<constant::PacketAdapterPtr> ch_{kQueueSize};
  std::shared_mutex mappingMutex_;
  std::unordered_map<std::string, netip::IPAddr> originToTarget_;
  std::map<netip::IPAddr, netip::IPAddr> targetToOrigin_;
};

constant::PacketSenderPtr newPacketSender();

// Sends the datagram to target through conn and, on success, gives the
// entry another 60 s; "udp addr invalid" without a target.
asio::awaitable<Error> handleUDPToRemote(const constant::PacketAdapterPtr& packet,
                                         const constant::PacketConnPtr& conn, const net::Address& target);

}  // namespace veltrane::tunnel
