#include "core/transport/tlsmirror/tlsmirror.h"

#include "core/transport/tlsmirror/session.h"

#include <mutex>

namespace veltrane::transport::tlsmirror {
namespace {
std::mutex mu;
DialFn dial_fn;
ServerHooks server_hooks;
bool server_set = false;
}  // namespace

void SetServer(ServerHooks hooks) {
  std::lock_guard lock(mu);
  // Empty hooks put the transport's own back.
  server_set = hooks.DecodePrimaryKey || hooks.ServerIdentifierHost || hooks.ServeEnrollmentControlConnection ||
               hooks.ServeConnReady;
  server_hooks = std::move(hooks);
}

ServerHooks Server() {
  std::lock_guard lock(mu);
  if (!server_set) return DefaultServerHooks();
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
  if (!fn) {
    ClientConfig copy = cfg;
    co_return co_await DialMirror(std::move(ctx), std::move(conn), std::move(copy));
  }
  co_return co_await fn(std::move(ctx), std::move(conn), cfg);
}

}  // namespace veltrane::transport::tlsmirror
