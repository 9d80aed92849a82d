// The control calls on the engine's tables: the live connections (list,
// close one, close all) and the proxies. Each call builds its request,
// sends it with ControllerCall (3 s), checks the status and decodes.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel_api/pipe.h"
#include "app/kernel_api/records.h"
#include "app/runtime/asio.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tamrix::kernel_api {

// GET "/connections"; "decode /connections: <reason at line L column C>".
// With a closing number, "/connections?closedAfter=<n>": the reply also holds
// the connections that closed after it, and the latest number.
asio::awaitable<AppResult<ConnectionsSnapshot>> GetConnections(ControlPipe pipe,
                                                               std::optional<uint64_t> closed_after = std::nullopt);
// DELETE "/connections".
asio::awaitable<AppResult<void>> DeleteConnections(ControlPipe pipe);
// DELETE "/connections/<id, encoded>", labelled with the id as given.
asio::awaitable<AppResult<void>> DeleteConnection(ControlPipe pipe, std::string id);
// GET "/proxies".
asio::awaitable<AppResult<ProxiesResponse>> GetProxies(ControlPipe pipe);

}  // namespace tamrix::kernel_api
