#include "app/kernel/commands.h"

#include "app/json/writer.h"
#include "app/kernel/version.h"
#include "app/kernel_api/configs.h"
#include "app/kernel_api/pipe.h"

namespace tamrix::kernel {

asio::awaitable<AppResult<std::string>> KernelStart(AppHandle app, std::shared_ptr<Supervisor> sup) {
  auto started = co_await SupervisorStart(*sup, app);
  if (!started) co_return Fail(started.error());
  auto status = co_await SupervisorStatus(*sup);
  co_return status.Json();
}

asio::awaitable<AppResult<std::string>> KernelStop(AppHandle, std::shared_ptr<Supervisor> sup) {
  co_await SupervisorStop(*sup);
  auto status = co_await SupervisorStatus(*sup);
  co_return status.Json();
}

asio::awaitable<AppResult<std::string>> KernelStatusJson(AppHandle, std::shared_ptr<Supervisor> sup) {
  auto status = co_await SupervisorStatus(*sup);
  co_return status.Json();
}

asio::awaitable<AppResult<std::string>> KernelCoreVersionInstalled(AppHandle app) {
  auto v = co_await CoreVersionInstalled(app);
  if (!v) co_return Fail(std::move(v).error());
  co_return json::Quote(*v);
}

asio::awaitable<AppResult<std::string>> KernelApiConfigs(AppHandle app, std::shared_ptr<Supervisor> sup) {
  if (auto ok = co_await GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto c = co_await kernel_api::GetConfigs(kernel_api::ControlPipe::ForApp(*app));
  if (!c) co_return Fail(std::move(c).error());
  co_return kernel_api::ConfigsJson(*c);
}

asio::awaitable<AppResult<std::string>> KernelApiSetMode(AppHandle app, std::shared_ptr<Supervisor> sup,
                                                         std::string mode) {
  if (auto ok = co_await GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto pipe = kernel_api::ControlPipe::ForApp(*app);
  if (auto set = co_await kernel_api::PatchMode(pipe, std::move(mode)); !set) co_return Fail(set.error());
  // The mode the engine reports after the switch.
  auto c = co_await kernel_api::GetConfigs(pipe);
  if (!c) co_return Fail(std::move(c).error());
  co_return kernel_api::ConfigsJson(*c);
}

asio::awaitable<AppResult<std::string>> KernelApiVersion(AppHandle app, std::shared_ptr<Supervisor> sup) {
  if (auto ok = co_await GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto v = co_await kernel_api::GetVersion(kernel_api::ControlPipe::ForApp(*app));
  if (!v) co_return Fail(std::move(v).error());
  co_return kernel_api::VersionJson(*v);
}

}  // namespace tamrix::kernel
