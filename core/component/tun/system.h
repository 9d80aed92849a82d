// The "system" stack: TCP stays in the kernel. The reader rewrites each
// TCP packet from a client so that the kernel delivers it to a listener of
// ours on the TUN address (and the replies back again); the NAT table gives
// the accepted socket its original ends, so the relay stays socket to
// socket. UDP and pings are read from the device and answered with built
// packets.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace veltrane::tun {

class Device;

// Sends UDP datagrams into the device, as if from src; safe from any thread
// and after the stack closed (then it drops them).
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Error WriteUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload) = 0;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// What the stack hands over; called from many workers at once.
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  // A TCP connection with the ends its client used; runs to its end on the
  // worker that accepted it.
  virtual asio::awaitable<void> NewConnection(net::ConnPtr conn, netip::AddrPort src, netip::AddrPort dst) = 0;
  // One UDP datagram; answers go through writer.
  virtual void NewPacket(netip::AddrPort src, netip::AddrPort dst, buf::Buffer payload, PacketWriterPtr writer) = 0;
  enum class Ping { kInside, kDirect };
  // Whether an echo request is answered inside the stack or sent on.
  virtual Ping PingRoute(const netip::IPAddr& src, const netip::IPAddr& dst) = 0;
  // Prepares the socket that sends pings to dst on; an error drops them.
  virtual Error ControlPing(const netip::IPAddr& dst, int fd) = 0;
};
using StackHandlerPtr = std::shared_ptr<StackHandler>;

struct StackOptions {
  Device* device = nullptr;
  std::vector<asio::any_io_executor> executors;  // queue i is read on executor i % size
  StackHandlerPtr handler;
  std::vector<netip::Prefix> inet4, inet6;  // the device's addresses; the first of each serves the NAT
  std::chrono::seconds icmpTimeout{10};      // a ping route unused this long is closed
  // When set, the system stack keeps only TCP and hands every other packet
  // here, with the index of the queue it was read from (the "mixed" stack).
  std::function<void(size_t q, std::span<const uint8_t> pkt)> nonTCP = nullptr;
  // Packets to these addresses go back to this machine as if sent from
  // them (ReflectLoopback), before any stack sees them.
  std::vector<netip::IPAddr> loopback = {};
};

class SystemStack {
 public:
  static Result<std::unique_ptr<SystemStack>> Start(const StackOptions& o);
  ~SystemStack();
  // Stops reading and accepting; returns once no reader uses the device.
  void Close();
  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace veltrane::tun
