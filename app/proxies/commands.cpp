#include "app/proxies/commands.h"

#include "app/kernel_api/tables.h"
#include "app/proxies/main_group.h"

namespace tamrix::proxies {
namespace {

using kernel_api::ControlPipe;

std::optional<boost::json::value> Kelvan(config::SettingsState& settings) {
  std::lock_guard lk(settings.mu);
  return settings.doc.kelvan;
}

}  // namespace

asio::awaitable<AppResult<std::string>> KernelApiConnections(AppHandle app, SupervisorPtr sup) {
  if (auto ok = co_await kernel::GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto s = co_await kernel_api::GetConnections(ControlPipe::ForApp(*app));
  if (!s) co_return Fail(std::move(s).error());
  co_return kernel_api::ConnectionsJson(*s);
}

asio::awaitable<AppResult<std::string>> KernelApiConnectionClose(AppHandle app, SupervisorPtr sup, std::string id) {
  if (auto ok = co_await kernel::GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto r = co_await kernel_api::DeleteConnection(ControlPipe::ForApp(*app), std::move(id));
  if (!r) co_return Fail(r.error());
  co_return std::string("null");
}

asio::awaitable<AppResult<std::string>> KernelApiConnectionsCloseAll(AppHandle app, SupervisorPtr sup) {
  if (auto ok = co_await kernel::GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto r = co_await kernel_api::DeleteConnections(ControlPipe::ForApp(*app));
  if (!r) co_return Fail(r.error());
  co_return std::string("null");
}

asio::awaitable<AppResult<std::string>> KernelApiProxies(AppHandle app, SupervisorPtr sup) {
  if (auto ok = co_await kernel::GuardControllerCall(*sup); !ok) co_return Fail(ok.error());
  auto t = co_await kernel_api::GetProxies(ControlPipe::ForApp(*app));
  if (!t) co_return Fail(std::move(t).error());
  co_return kernel_api::ProxiesJson(*t);
}

asio::awaitable<AppResult<LatencySettings>> LatencyTestSettings(SupervisorPtr sup, SettingsPtr settings) {
  if (auto ok = co_await kernel::RequireKernelRunning(*sup, "latency test refused"); !ok) co_return Fail(ok.error());
  co_return LatencySettingsFrom(Kelvan(*settings));
}

asio::awaitable<AppResult<std::string>> KernelApiProxiesTestOne(AppHandle app, SupervisorPtr sup,
                                                               SettingsPtr settings, std::string name) {
  auto s = co_await LatencyTestSettings(std::move(sup), std::move(settings));
  if (!s) co_return Fail(std::move(s).error());
  auto d = co_await TestProxyDelay(ControlPipe::ForApp(*app), std::move(name), *s);
  if (!d) co_return Fail(std::move(d).error());
  co_return std::to_string(*d);
}

asio::awaitable<AppResult<std::string>> KernelApiProxiesTestAll(AppHandle app, SupervisorPtr sup,
                                                               SettingsPtr settings) {
  auto s = co_await LatencyTestSettings(std::move(sup), std::move(settings));
  if (!s) co_return Fail(std::move(s).error());
  auto names = co_await MainGroupNames(app);
  auto m = co_await TestGroupDelay(ControlPipe::ForApp(*app), names.automatic, *s);
  if (!m) co_return Fail(std::move(m).error());
  co_return kernel_api::GroupDelaysJson(*m);
}

asio::awaitable<AppResult<std::string>> KernelApiProxiesFlat(AppHandle app, SupervisorPtr sup) {
  if (auto ok = co_await kernel::RequireKernelRunning(*sup, "proxies view refused"); !ok) co_return Fail(ok.error());
  auto names = co_await MainGroupNames(app);
  auto t = co_await kernel_api::GetProxies(ControlPipe::ForApp(*app));
  if (!t) co_return Fail(std::move(t).error());
  co_return FlatViewJson(BuildFlatView(*t, names));
}

asio::awaitable<AppResult<std::string>> KernelApiProxiesSelect(AppHandle app, SupervisorPtr sup,
                                                              SettingsPtr settings, SelectTarget target) {
  if (auto ok = co_await kernel::RequireKernelRunning(*sup, "proxies select refused"); !ok) co_return Fail(ok.error());
  auto names = co_await MainGroupNames(app);
  auto pipe = ControlPipe::ForApp(*app);
  auto sent = co_await SendSelection(pipe, SelectionSteps(target, names));
  if (!sent) co_return Fail(sent.error());
  if (AutoCloseConn(Kelvan(*settings))) {
    // Best effort: the selection stands whether or not the close goes through.
    auto closed = co_await kernel_api::DeleteConnections(pipe);
    (void)closed;
  }
  auto t = co_await kernel_api::GetProxies(pipe);
  if (!t) co_return Fail(std::move(t).error());
  co_return FlatViewJson(BuildFlatView(*t, names));
}

}  // namespace tamrix::proxies
