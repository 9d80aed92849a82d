#include "core/constant/tunnel.h"

#include "core/common/runtime/runtime.h"

namespace veltrane::constant {
namespace {

asio::awaitable<void> TunnelTask(TunnelPtr tunnel, net::ConnPtr conn, MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace

void Tunnel::StartTCPConn(std::shared_ptr<Tunnel> self, net::ConnPtr conn, MetadataPtr metadata, const char* task) {
  auto ex = conn->GetExecutor();
  runtime::Spawn(ex, TunnelTask(std::move(self), std::move(conn), std::move(metadata)), task);
}

}  // namespace veltrane::constant
