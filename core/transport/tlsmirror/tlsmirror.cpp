#include "core/transport/tlsmirror/tlsmirror.h"

#include <mutex>

namespace veltrane::transport::tlsmirror {
namespace {
std::mutex mu;
DialFn dial_fn;
ServerHooks server_hooks;
}  // namespace

void SetServer(ServerHooks hooks) {
  std::lock_guard lock(mu);
  server_hooks = std::move(hooks);
}

ServerHooks Server() {
  std::lock_guard lock(mu);
  return server_hooks;
}

const Error ErrNotAvailable = Error::New("tlsmirror: transport not available in this build");

void SetDial(DialFn fn) {
  std::lock_guard lock(mu);
  dial_fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg) {
  DialFn fn;
  {
    std::lock_guard lock(mu);
    fn = dial_fn;
  }
  if (!fn) co_return ErrNotAvailable;
  co_return co_await fn(std::move(ctx), std::move(conn), cfg);
}

}  // namespace veltrane::transport::tlsmirror
