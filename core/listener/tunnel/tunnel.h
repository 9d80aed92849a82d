// Tunnel ports: every connection accepted on a local TCP port and every
// datagram received on a local UDP port goes to one fixed target, through
// the rules or through one named proxy.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/server.h"

#include <memory>
#include <string>

namespace veltrane::listener::tunnel {

using adapter::inbound::Additions;

class Listener final : public StreamListener {
 public:
  // lc may be null (no routing mark). A non-empty proxy becomes every
  // connection's special proxy, before the caller's additions.
  static Result<std::shared_ptr<Listener>> New(const Executors& exs, const std::string& addr,
                                               const std::string& target, const std::string& proxy,
                                               const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                               Additions additions = {});

 private:
  Listener() = default;
};

class PacketConn final : public PacketListener {
 public:
  static Result<std::shared_ptr<PacketConn>> New(const Executors& exs, const std::string& addr,
                                                 const std::string& target, const std::string& proxy,
                                                 const constant::InboundListenConfig* lc,
                                                 constant::TunnelPtr tunnel, Additions additions = {});

 private:
  PacketConn() = default;
};

// The constructors under their configuration names.
inline Result<std::shared_ptr<Listener>> New(const Executors& exs, const std::string& addr, const std::string& target,
                                             const std::string& proxy, const constant::InboundListenConfig* lc,
                                             constant::TunnelPtr tunnel, Additions additions = {}) {
  return Listener::New(exs, addr, target, proxy, lc, std::move(tunnel), std::move(additions));
}
inline Result<std::shared_ptr<PacketConn>> NewUDP(const Executors& exs, const std::string& addr,
                                                  const std::string& target, const std::string& proxy,
                                                  const constant::InboundListenConfig* lc, constant::TunnelPtr tunnel,
                                                  Additions additions = {}) {
  return PacketConn::New(exs, addr, target, proxy, lc, std::move(tunnel), std::move(additions));
}

}  // namespace veltrane::listener::tunnel
