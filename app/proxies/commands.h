// The web UI's commands on the engine's tables: connections (list, close
// one, close all), the raw proxies table, delay tests, the flat view and the
// selection. Each answers JSON text or fails with AppError::Kernel; none
// retries, logs or keeps anything.
#pragma once

#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/kernel/supervisor.h"
#include "app/proxies/flat.h"
#include "app/proxies/latency.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <memory>
#include <string>

namespace tamrix::proxies {

using SupervisorPtr = std::shared_ptr<kernel::Supervisor>;
using SettingsPtr = std::shared_ptr<config::SettingsState>;

asio::awaitable<AppResult<std::string>> KernelApiConnections(AppHandle app, SupervisorPtr sup);
asio::awaitable<AppResult<std::string>> KernelApiConnectionClose(AppHandle app, SupervisorPtr sup, std::string id);
asio::awaitable<AppResult<std::string>> KernelApiConnectionsCloseAll(AppHandle app, SupervisorPtr sup);
asio::awaitable<AppResult<std::string>> KernelApiProxies(AppHandle app, SupervisorPtr sup);

// "latency test refused" while the engine does not run; then the settings.
asio::awaitable<AppResult<LatencySettings>> LatencyTestSettings(SupervisorPtr sup, SettingsPtr settings);
asio::awaitable<AppResult<std::string>> KernelApiProxiesTestOne(AppHandle app, SupervisorPtr sup,
                                                               SettingsPtr settings, std::string name);
// Tests the configuration's automatic group.
asio::awaitable<AppResult<std::string>> KernelApiProxiesTestAll(AppHandle app, SupervisorPtr sup,
                                                               SettingsPtr settings);

asio::awaitable<AppResult<std::string>> KernelApiProxiesFlat(AppHandle app, SupervisorPtr sup);
asio::awaitable<AppResult<std::string>> KernelApiProxiesSelect(AppHandle app, SupervisorPtr sup,
                                                              SettingsPtr settings, SelectTarget target);

}  // namespace tamrix::proxies
