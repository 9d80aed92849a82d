// Transparent-proxy ports. This platform offers no transparent socket
// option: the constructors check that the address can be bound (so a port
// in use reports the bind error), close the socket again and fail with
// "not supported on current platform".
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/server.h"

#include <memory>
#include <string>

namespace veltrane::listener::tproxy {

extern const Error ErrNotSupported;  // "not supported on current platform"

Result<std::shared_ptr<StreamListener>> New(const Executors& exs, const std::string& addr, constant::TunnelPtr tunnel,
                                            adapter::inbound::Additions additions = {});
Result<std::shared_ptr<PacketListener>> NewUDP(const Executors& exs, const std::string& addr,
                                               constant::TunnelPtr tunnel, adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::tproxy
