// The bodies of the engine commands of the web UI. Each asks the
// supervisor or the engine and answers JSON text: a KernelStatus read
// afresh after the operation, or the record the engine reported.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel/supervisor.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <memory>
#include <string>

namespace tamrix::kernel {

// kernel_start, kernel_stop, kernel_status: the status as JSON; only the
// start can fail.
asio::awaitable<AppResult<std::string>> KernelStart(AppHandle app, std::shared_ptr<Supervisor> sup);
asio::awaitable<AppResult<std::string>> KernelStop(AppHandle app, std::shared_ptr<Supervisor> sup);
asio::awaitable<AppResult<std::string>> KernelStatusJson(AppHandle app, std::shared_ptr<Supervisor> sup);
// kernel_core_version_installed: the version as a JSON string.
asio::awaitable<AppResult<std::string>> KernelCoreVersionInstalled(AppHandle app);

// kernel_api_configs, kernel_api_set_mode, kernel_api_version: refused
// while the engine is not running ("controller call refused: ...").
asio::awaitable<AppResult<std::string>> KernelApiConfigs(AppHandle app, std::shared_ptr<Supervisor> sup);
asio::awaitable<AppResult<std::string>> KernelApiSetMode(AppHandle app, std::shared_ptr<Supervisor> sup,
                                                         std::string mode);
asio::awaitable<AppResult<std::string>> KernelApiVersion(AppHandle app, std::shared_ptr<Supervisor> sup);

}  // namespace tamrix::kernel
