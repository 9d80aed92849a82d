// The redirect port. This platform cannot tell the real destination of a
// redirected connection, so every accepted connection is closed at once.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/listen.h"

#include <memory>
#include <string>

namespace veltrane::listener::redir {

class Listener {
 public:
  // Opened with the plain listen call (no routing mark). Empty additions
  // mean in-name "DEFAULT-REDIR".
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
  asio::any_io_executor ex_;
};

void handleRedir(net::ConnPtr conn, const constant::TunnelPtr& tunnel, const adapter::inbound::Additions& additions);

}  // namespace veltrane::listener::redir
