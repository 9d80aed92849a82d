// The user-space IP stack of the VPN-like outbounds (MASQUE now, WireGuard
// and the others later): local addresses of the tunnel, TCP and UDP
// sockets opened from them, and the IP packets the stack sends and takes,
// which the outbound pumps through its tunnel. It runs on lwIP, on the one
// thread of the process that owns lwIP (shared with the TUN inbound's
// stack); its sockets are net::Conn and net::PacketConn on the callers'
// executors.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::ipstack {

// ip-stack of the VPN outbounds' records.
struct IPStackOption {
  std::string Mode;                  // "auto", "gvisor" or "mips"
  std::string CongestionController;  // "cubic", "reno", "bbr", "bbr3" or empty
  // Lower-cases both; an empty mode becomes "auto".
  void normalize();
  // "invalid IP stack mode %q; expected auto, gvisor, or mips", "invalid IP
  // stack congestion controller %q; expected cubic, reno, bbr, or bbr3".
  Error validate() const;
};

class ipStack {
 public:
  virtual ~ipStack() = default;
  virtual Error Start() = 0;
  // The next packet the stack sends out, into b; its length. Fails with
  // the closed-connection error after Close. One reader at a time.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // The packets the stack sent that are waiting, at least one (it waits
  // as Read does), at most slots.size(): each into its slot, its length
  // in sizes. A packet longer than its slot ends the batch and comes
  // first in the next one; only the first slot cuts what it takes. The count; Read's errors. One reader at a time,
  // of Read and ReadBatch together. The default reads one with Read.
  virtual asio::awaitable<Result<size_t>> ReadBatch(std::span<const std::span<uint8_t>> slots,
                                                    std::span<size_t> sizes);
  // Slots worth giving ReadBatch: 1 for a stack that reads one at a time.
  virtual size_t BatchSize() const { return 1; }
  // A packet from the tunnel into the stack.
  virtual Error Write(std::span<const uint8_t> packet) = 0;
  // Packets from the tunnel into the stack, copied before it returns and
  // handed to the stack's thread together: one hand-off for the batch in
  // place of one a packet. Batches go in whole and in the order written
  // (a packet of Write may pass them). Empty packets are skipped. Fails
  // with the closed-connection error after Close.
  virtual Error WriteBatch(std::span<const std::span<const uint8_t>> packets) {
    for (const auto& p : packets)
      if (Error e = Write(p)) return e;
    return {};
  }
  // A TCP connection from local (the stack's address of dst's family when
  // unset) to dst.
  virtual asio::awaitable<Result<net::ConnPtr>> DialTCP(Context::Ptr ctx, std::optional<netip::AddrPort> local,
                                                         netip::AddrPort dst) = 0;
  // A UDP socket sending to dst by default (WriteTo's address wins); its
  // reads run on ex.
  virtual Result<net::PacketConnPtr> DialUDP(const asio::any_io_executor& ex, std::optional<netip::AddrPort> local,
                                             netip::AddrPort dst) = 0;
  // An unconnected UDP socket.
  virtual Result<net::PacketConnPtr> ListenUDP(const asio::any_io_executor& ex,
                                               std::optional<netip::AddrPort> local) = 0;
  // Lowers (or raises) the MTU for what is sent from now on; TCP
  // connections opened later size their segments to it. For a tunnel that
  // carries less than the configured MTU: lwIP does not learn path MTUs
  // from ICMP.
  virtual void SetMTU(int mtu) = 0;
  // Ends every socket; Read fails from then on.
  virtual void Close() = 0;
  virtual const std::vector<netip::Prefix>& Prefixes() const = 0;
};
using ipStackPtr = std::shared_ptr<ipStack>;

// mode "auto" and "mips" make the user-space stack with the prefixes and
// MTU ("gvisor" the same one: this platform has one stack); anything else
// fails with "invalid IP stack mode". The congestion controller is
// accepted; lwIP's TCP has its own.
Result<ipStackPtr> newIPStack(std::string mode, std::string congestionController, std::vector<netip::Prefix> prefixes,
                              int mtu);

// Dials "tcp..." and "udp..." networks to an IP:port text through a stack:
// "invalid address %q: %w", "invalid network %q".
class ipStackNetDialer {
 public:
  explicit ipStackNetDialer(ipStackPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address);
  Result<net::PacketConnPtr> DialUDP(const asio::any_io_executor& ex, std::string address);

 private:
  ipStackPtr s_;
};

}  // namespace veltrane::ipstack
