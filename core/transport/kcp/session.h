// KCP sessions over datagram connections: a client session dialed over its
// own socket, and a listener that tells its peers apart by address and
// hands out a session for each new one. A session and everything it does
// run on its socket's executor; a timer drives the retransmissions and
// nothing ever sleeps on a worker. Reads and writes from another executor
// hop to it.
#pragma once

#include "core/common/net/packet.h"
#include "core/transport/kcp/packet.h"

#include <memory>

namespace veltrane::transport::kcp {

struct SessionSettings {
  // no-delay mode, update interval (ms), fast resend, no congestion window
  int nodelay = 0, interval = 100, resend = 0, nc = 0;
  uint32_t sndwnd = 32, rcvwnd = 128;
  uint32_t mtu = 1400;  // of the datagram, headers included
  bool ackNoDelay = false;
  // Off: every write is flushed at once.
  bool writeDelay = false;
  uint64_t rateLimit = 0;  // bytes per second of datagrams; 0: none
};

class Session : public net::Conn {
 public:
  virtual void Configure(const SessionSettings& s) = 0;
  virtual bool IsClosed() const = 0;
  virtual uint32_t Conv() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// A client session over pc to remote; it owns pc and closes it with itself.
SessionPtr Dial(net::PacketConnPtr pc, net::Address remote, uint32_t conv, PacketOptions opts,
                const SessionSettings& s = {});

class Listener {
 public:
  virtual ~Listener() = default;
  // The next new peer's session; fails once the listener is closed or its
  // socket failed.
  virtual asio::awaitable<Result<SessionPtr>> Accept() = 0;
  // Stops accepting; sessions already handed out run on. Closes the
  // socket when the listener owns it.
  virtual void Close() = 0;
  virtual net::Address Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

ListenerPtr Listen(net::PacketConnPtr pc, PacketOptions opts, bool ownsConn);

// DSCP (6 bits, shifted into the TOS or traffic class byte) and the
// socket buffers of the UDP socket under pc, where it has one; 0 leaves a
// value alone. Failures are ignored.
void SetSocketOptions(const net::PacketConnPtr& pc, int dscp, int sockbuf);

}  // namespace veltrane::transport::kcp
