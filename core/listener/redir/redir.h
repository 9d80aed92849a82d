// The redirect port. This platform cannot tell the real destination of a
// redirected connection, so every accepted connection is closed at once.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/server.h"

#include <memory>
#include <string>

namespace veltrane::listener::redir {

// Opened with the plain listen call (no routing mark). Empty additions
// mean in-name "DEFAULT-REDIR".
Result<std::shared_ptr<StreamListener>> New(const Executors& exs, const std::string& addr, constant::TunnelPtr tunnel,
                                            adapter::inbound::Additions additions = {});

void handleRedir(net::ConnPtr conn, const constant::TunnelPtr& tunnel, const adapter::inbound::Additions& additions);

}  // namespace veltrane::listener::redir
