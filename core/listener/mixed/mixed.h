// The mixed port: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one TCP
// port, told apart by the first byte. Its UDP side is a SOCKS UDP listener
// on the same address, opened by the caller.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/listen.h"

#include <memory>
#include <string>

namespace veltrane::listener::mixed {

using adapter::inbound::Additions;

class Listener {
 public:
  // Empty additions mean the defaults (in-name "DEFAULT-MIXED") and the LAN
  // policy. lc may be null (no routing mark).
  static Result<std::shared_ptr<Listener>> NewWithConfig(const asio::any_io_executor& ex,
                                                         const constant::InboundListenConfig* lc,
                                                         const AuthServer& config, constant::TunnelPtr tunnel,
                                                         Additions additions = {});
  static Result<std::shared_ptr<Listener>> New(const asio::any_io_executor& ex, const std::string& addr,
                                               constant::TunnelPtr tunnel, Additions additions = {});
  std::string Address() const;
  Error Close();

 private:
  Listener() = default;
  net::ListenerPtr listener_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
  asio::any_io_executor ex_;
};

asio::awaitable<void> handleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                                 Additions additions, std::string listenAddr);

}  // namespace veltrane::listener::mixed
