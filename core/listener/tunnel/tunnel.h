// Tunnel ports: every connection accepted on a local TCP port and every
// datagram received on a local UDP port goes to one fixed target, through
// the rules or through one named proxy.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/listen.h"
#include "core/transport/socks5/socks5.h"

#include <memory>
#include <string>

namespace veltrane::listener::tunnel {

using adapter::inbound::Additions;

// The size of the pooled buffer each received datagram occupies.
inline constexpr size_t kPacketBufferSize = 16384;

class Listener {
 public:
  // lc may be null (no routing mark). A non-empty proxy becomes every
  // connection's special proxy, before the caller's additions.
  static Result<std::shared_ptr<Listener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                               const std::string& target, const std::string& proxy,
                                               const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                               Additions additions = {});
  std::string Address() const;
  Error Close();

 private:
  Listener() = default;
  net::ListenerPtr listener_;
  std::string addr_;
  transport::socks5::Addr target_;
  std::string proxy_;
  ClosedFlag closed_ = NewClosedFlag();
  asio::any_io_executor ex_;
};

class PacketConn {
 public:
  static Result<std::shared_ptr<PacketConn>> New(const asio::any_io_executor& ex, const std::string& addr,
                                                 const std::string& target, const std::string& proxy,
                                                 const constant::InboundListenConfig* lc,
                                                 constant::TunnelPtr tunnel, Additions additions = {});
  std::string Address() const;
  Error Close();

 private:
  PacketConn() = default;
  net::PacketConnPtr conn_;
  std::string addr_;
  transport::socks5::Addr target_;
  std::string proxy_;
  ClosedFlag closed_ = NewClosedFlag();
  asio::any_io_executor ex_;
};

// The constructors under their configuration names.
inline Result<std::shared_ptr<Listener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                             const std::string& target, const std::string& proxy,
                                             const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                             Additions additions = {}) {
  return Listener::New(ex, addr, target, proxy, lc, std::move(tunnel), std::move(additions));
}
inline Result<std::shared_ptr<PacketConn>> NewUDP(const asio::any_io_executor& ex, const std::string& addr,
                                                  const std::string& target, const std::string& proxy,
                                                  const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                                  Additions additions = {}) {
  return PacketConn::New(ex, addr, target, proxy, lc, std::move(tunnel), std::move(additions));
}

}  // namespace veltrane::listener::tunnel
