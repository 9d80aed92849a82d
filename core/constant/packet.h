// Datagrams received by inbounds and the tunnel's UDP NAT: the packet
// adapter that binds a datagram to its Metadata, the per-entry sender and
// the NAT table. Senders and the table are safe for concurrent use.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace veltrane::runtime {
class AsyncEvent;
}

namespace veltrane::constant {

// A target that replies to a client are written to. (A member cannot share
// its class's name, hence the class is not called WriteBack.)
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  // Sends b to the client as if it came from addr; the count written.
  virtual asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) = 0;
};
using WriteBackerPtr = std::shared_ptr<WriteBacker>;

// One datagram received by an inbound; it is its own reply path.
class UDPPacket : public WriteBacker {
 public:
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the datagram's buffer; Data must not be used afterwards.
  virtual void Drop() = 0;
  // The client-side address, where replies go.
  virtual net::Address LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optional capability of a UDPPacket: the inbound's own address at which
// the datagram arrived.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net::Address InAddr() const = 0;
};

// A write-back whose target can be replaced.
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackerPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// A datagram with its Metadata and its NAT key.
class PacketAdapter : public UDPPacket {
 public:
  // The text of the datagram's LocalAddr, taken when the adapter was made.
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Binds packet to metadata; Data, Drop, LocalAddr and WriteBack forward to
// the packet. Datagrams from one client address get one key, which keeps
// them on one worker and finds their NAT entry.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The sender of one NAT entry.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers the destination the client addressed (origin) and the one it
  // was sent to (resolved), so replies show the client's destination.
  virtual void AddMapping(const constant::Metadata& origin, const constant::Metadata& resolved) = 0;
  // Stops the sender and drops every queued datagram.
  virtual void Close() = 0;
  // Sniffs the flow's host when a sniffing sender is installed; the plain
  // sender does nothing.
  virtual Error DoSniff(constant::Metadata& metadata) = 0;
  // Runs until closed: takes queued datagrams, points proxy at the latest
  // datagram's reply path and sends through conn.
  virtual asio::awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr proxy) = 0;
  // The address the client sent to for a reply's source; unknown addresses
  // come back unchanged.
  virtual netip::IPAddr RestoreReadFrom(const netip::IPAddr& addr) = 0;
  // Queues a datagram; a closed sender drops it.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The tunnel's UDP NAT. Of the per-local-address socket table (the
// ForLocalConn operations) only RangeForLocalConn is used by this engine.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& local_key, const std::string& remote_key,
                               net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& local_key, const std::string& remote_key) = 0;
  virtual void DeleteLockForLocalConn(const std::string& local_key, const std::string& key) = 0;
  virtual net::PacketConnPtr GetForLocalConn(const std::string& local_key, const std::string& remote_key) = 0;
  // The sender under key, or a new one from maker stored and returned with
  // loaded false; concurrent callers with one key get the same sender.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual std::pair<std::shared_ptr<runtime::AsyncEvent>, bool> GetOrCreateLockForLocalConn(
      const std::string& local_key, const std::string& key) = 0;
  // Visits the sockets stored for one local address until visit returns false.
  virtual void RangeForLocalConn(const std::string& local_key,
                                 const std::function<bool(const std::string& key, const net::PacketConnPtr& conn)>&
                                     visit) = 0;
};

}  // namespace veltrane::constant
