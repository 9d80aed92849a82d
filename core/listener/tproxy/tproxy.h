// Transparent-proxy ports. This platform offers no transparent socket
// option: the constructors check that the address can be bound (so a port
// in use reports the bind error), close the socket again and fail with
// "not supported on current platform".
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/listen.h"

#include <memory>
#include <string>

namespace veltrane::listener::tproxy {

extern const Error ErrNotSupported;  // "not supported on current platform"

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                               constant::TunnelPtr tunnel,
                                               adapter::inbound::Additions additions = {});
  std::string Address() const;
  Error Close();

 private:
  Listener() = default;
  net::ListenerPtr listener_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
};

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                                  constant::TunnelPtr tunnel,
                                                  adapter::inbound::Additions additions = {});
  std::string Address() const;
  Error Close();

 private:
  UDPListener() = default;
  net::PacketConnPtr packetConn_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
};

}  // namespace veltrane::listener::tproxy
