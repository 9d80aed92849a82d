// The NTP service: measures the engine clock's offset at start and then at
// a fixed interval, optionally also setting the system clock. Every applied
// configuration re-creates it.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/constant/tunnel.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace veltrane::ntp {

// Stops the running service, then starts one for server ("host:port") every
// interval minutes, dialling through the tunnel's proxy of that name when
// proxyName is set. An empty server or an interval below 1 leaves none
// running. The service's task runs on ex (the background executor when
// empty).
void ReCreateNTPService(const std::string& server, int64_t interval, const std::string& proxyName,
                        constant::TunnelPtr tunnel, bool syncSystemTime, asio::any_io_executor ex = {});

// Sets the system clock (needs CAP_SYS_TIME).
Error setSystemTime(std::chrono::system_clock::time_point t);

// "host:port", the host in square brackets when it holds a ':'.
std::string JoinServer(const std::string& host, int64_t port);

}  // namespace veltrane::ntp
