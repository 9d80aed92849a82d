// The engine's own connections (downloads, health checks, server fallbacks)
// enter the tunnel like client traffic, as inbound type Inner, so rules,
// special proxies, the connection log and the connection list apply to them.
// A stream is one end of an in-memory pipe whose other end the tunnel
// handles; a datagram connection turns its writes into tunnel datagrams and
// reads the tunnel's replies.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/asio.h"
#include "core/common/buf/buf.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/net/sync.h"
#include "core/constant/tunnel.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <string>
#include <string_view>
#include <utility>

namespace veltrane::listener::inner {

// Registers the tunnel the engine's own requests use; the configuration
// apply calls it once the status is inner.
void New(constant::TunnelPtr tunnel);
// The registered tunnel, or none.
constant::TunnelPtr GetTunnel();

// A stream to address ("host:port") through the tunnel, with proxy as the
// special proxy when not empty. The tunnel handles the other end in a task
// on ex; a refused connection shows as end of stream. Fails with
// "tunnel uninitialized" without a tunnel, or with the address's parse
// error. A valid source (the client a relay stands for) becomes the
// record's source IP and port.
Result<net::ConnPtr> HandleTcp(const asio::any_io_executor& ex, const constant::TunnelPtr& tunnel,
                               std::string_view address, std::string_view proxy, const net::Address& source = {});

struct UdpResult {
  net::PacketConnPtr conn;
  // The target to hand to WriteTo: network and text as given.
  net::Address target;
};

// A datagram connection through the tunnel whose datagrams all carry proxy
// as their special proxy (empty: the rules decide). network is "udp",
// "udp4" or "udp6" ("unsupported network %s" otherwise); address must be a
// whole "host:port" ("invalid target address %s"). Each connection is its
// own NAT entry, keyed by its local address "inner-udp-<n>".
Result<UdpResult> HandleUdp(const asio::any_io_executor& ex, const constant::TunnelPtr& tunnel,
                            std::string_view network, std::string_view address, std::string proxy);

// Replies a connection keeps unread; later ones are dropped.
inline constexpr size_t kReadQueueSize = 128;

// The datagram connection HandleUdp returns. Reads and writes may run in
// different tasks; its lock orders replies against Close, so nothing is
// queued once Close has emptied the queue.
class innerUDPPacketConn final : public net::PacketConn {
 public:
  innerUDPPacketConn(asio::any_io_executor ex, constant::TunnelPtr tunnel, std::string proxy, std::string network,
                     uint64_t seq);
  ~innerUDPPacketConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  // The next reply and its source: "short buffer" (with what fit) for a
  // reply longer than b, "i/o timeout" at the read deadline, "use of closed
  // network connection" once closed.
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  // Send as a code: destination_address_required and invalid_argument
  // stand for the two address errors.
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  // Hands one datagram to the tunnel without waiting and reports all of it
  // written; the tunnel may still drop it. "missing target address",
  // "i/o timeout" past the write deadline, "use of closed network
  // connection", "invalid target address %s".
  Result<size_t> Send(std::span<const uint8_t> b, const net::Address& to);
  // Always succeeds; drops the unread replies.
  std::error_code Close() override;
  // Network as given to HandleUdp, text "inner-udp-<n>".
  net::Address LocalAddr() const override { return localAddr_; }
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;
  bool HonoursDeadlines() const override { return true; }

  // A reply from the tunnel: queued when there is room (dropped otherwise),
  // "use of closed network connection" once closed.
  Result<size_t> Deliver(std::span<const uint8_t> b, const net::Address& from);

 private:
  struct Reply {
    buf::Buffer data;
    net::Address from;
  };
  bool Closed() const;

  asio::any_io_executor ex_;
  constant::TunnelPtr tunnel_;
  std::string proxy_;
  net::Address localAddr_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<Reply> readChan_;
  std::vector<std::shared_ptr<net::Waker>> readers_;
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
};

}  // namespace veltrane::listener::inner
