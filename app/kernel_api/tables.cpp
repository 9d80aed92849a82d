#include "app/kernel_api/tables.h"

#include "app/kernel_api/client.h"

namespace tamrix::kernel_api {
namespace {

asio::awaitable<AppResult<std::string>> Run(ControlPipe pipe, AppResult<ControlRequest> req, std::string label) {
  if (!req) co_return Fail(std::move(req).error());
  auto answer = co_await ControllerCall(std::move(pipe), std::move(req).value());
  if (!answer) co_return Fail(std::move(answer).error());
  if (auto ok = CheckControllerStatus(label, answer->status, answer->body); !ok) co_return Fail(ok.error());
  co_return std::move(answer->body);
}

}  // namespace

asio::awaitable<AppResult<ConnectionsSnapshot>> GetConnections(ControlPipe pipe, std::optional<uint64_t> closed_after) {
  std::string path = "/connections";
  if (closed_after) path += "?closedAfter=" + std::to_string(*closed_after);
  auto body = co_await Run(std::move(pipe), NewControllerRequest(path), "/connections");
  if (!body) co_return Fail(std::move(body).error());
  auto s = DecodeConnections(*body);
  if (!s) co_return Fail(AppError::Kernel("decode /connections: " + s.error().Display()));
  co_return std::move(s).value();
}

asio::awaitable<AppResult<void>> DeleteConnections(ControlPipe pipe) {
  auto body = co_await Run(std::move(pipe), NewDeleteRequest("/connections"), "DELETE /connections");
  if (!body) co_return Fail(std::move(body).error());
  co_return AppResult<void>();
}

asio::awaitable<AppResult<void>> DeleteConnection(ControlPipe pipe, std::string id) {
  auto req = NewDeleteRequest("/connections/" + PercentEncodeComponent(id));
  auto body = co_await Run(std::move(pipe), std::move(req), "DELETE /connections/" + id);
  if (!body) co_return Fail(std::move(body).error());
  co_return AppResult<void>();
}

asio::awaitable<AppResult<ProxiesResponse>> GetProxies(ControlPipe pipe) {
  auto body = co_await Run(std::move(pipe), NewControllerRequest("/proxies"), "/proxies");
  if (!body) co_return Fail(std::move(body).error());
  auto r = DecodeProxies(*body);
  if (!r) co_return Fail(AppError::Kernel("decode /proxies: " + r.error().Display()));
  co_return std::move(r).value();
}

}  // namespace tamrix::kernel_api
