// The bind: the tunnel's encrypted datagrams over the outbound's dialer
// (dialer-proxy, interface and routing mark apply). With fewer than two
// peers it runs in connect mode, one socket for the connect address, which
// a changed address closes so the next datagram goes to the new one;
// otherwise one socket serves every peer. The reserved bytes of each
// endpoint are written into outgoing messages and cleared in received
// ones.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/common/net/sync.h"
#include "core/common/netip/netip.h"
#include "core/constant/adapters.h"
#include "core/transport/wireguard/reserved.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace veltrane::adapter::outbound::wireguard {

class Bind : public std::enable_shared_from_this<Bind> {
 public:
  using ErrorHandler = std::function<void(const Error&)>;
  class Receiver {
   public:
    struct Datagram {
      std::span<uint8_t> d;
      netip::AddrPort from;
    };
    virtual ~Receiver() = default;
    // The datagrams one read brought, in order, reserved bytes already
    // cleared; valid during the call.
    virtual asio::awaitable<void> OnDatagrams(std::span<const Datagram> ds) = 0;
  };

  Bind(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer, ErrorHandler onError, bool connectMode,
       std::optional<netip::AddrPort> connectAddr, transport::wireguard::ReservedBytes::Bytes defaults,
       bool reservedOn);

  bool ConnectMode() const { return connectMode_; }
  // A different address closes the socket of the old one.
  void SetConnectAddr(netip::AddrPort a);
  std::optional<netip::AddrPort> ConnectAddr() const;
  transport::wireguard::ReservedBytes& Reserved() { return reserved_; }

  // Sends d (its bytes 1 to 3 set in place) to endpoint; in connect mode
  // to the connect address whatever endpoint says.
  asio::awaitable<std::error_code> Send(std::span<uint8_t> d, netip::AddrPort endpoint);
  // Sends ds in order to one endpoint as Send does, in as few system
  // calls as the socket allows.
  asio::awaitable<std::error_code> SendBatch(std::span<const std::span<uint8_t>> ds, netip::AddrPort endpoint);
  // Reads until Close, handing the datagrams of each read (several per
  // system call where the socket can) to r on the caller's executor. Failures to open the socket or to read are
  // reported to the error handler as "connect to server: ..." and "read packet: ...".
  asio::awaitable<void> Run(std::shared_ptr<Receiver> r);
  void Close();
  bool Closed() const;

 private:
  asio::awaitable<Result<net::PacketConnPtr>> socket(bool wait);
  netip::AddrPort destination(netip::AddrPort endpoint) const;
  void drop(const net::PacketConnPtr& s);

  Context::Ptr ctx_;
  std::shared_ptr<constant::Dialer> dialer_;
  ErrorHandler onError_;
  const bool connectMode_;
  transport::wireguard::ReservedBytes reserved_;
  net::AsyncMutex openMu_;
  mutable std::mutex mu_;
  std::optional<netip::AddrPort> connectAddr_;
  net::PacketConnPtr sock_;
  uint64_t gen_ = 0;  // moves with every change of the connect address
  bool closed_ = false;
  std::shared_ptr<net::Waker> addrWake_;  // the reader waiting for a connect address
};

}  // namespace veltrane::adapter::outbound::wireguard
