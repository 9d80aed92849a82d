#include "core/transport/shadowtls/shadowtls.h"

#include <mutex>

namespace veltrane::transport::shadowtls {
namespace {
struct Hooks {
  std::mutex mu;
  ClientFn client;
  ServerConfigFn server_config;
  ServerFn server;
};
Hooks& H() {
  static Hooks h;
  return h;
}
}  // namespace

const Error ErrNotAvailable = Error::New("shadow-tls: transport not available in this build");

Result<std::shared_ptr<const Config>> NewConfig(std::string password, int version) {
  if (version == 0) version = 2;
  if (version < 1 || version > 3) return Error::Format("shadow-tls: unknown protocol version: {}", version);
  return std::make_shared<const Config>(Config{std::move(password), version});
}

const std::vector<std::string>& DefaultALPN() {
  static const std::vector<std::string> alpn = {"h2", "http/1.1"};
  return alpn;
}

void SetClient(ClientFn fn) {
  std::lock_guard lock(H().mu);
  H().client = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> NewShadowTLS(Context::Ptr ctx, net::ConnPtr conn, const ShadowTLSOption& option) {
  ClientFn fn;
  {
    std::lock_guard lock(H().mu);
    fn = H().client;
  }
  if (!fn) co_return ErrNotAvailable;
  co_return co_await fn(std::move(ctx), std::move(conn), option);
}

void SetServer(ServerConfigFn config, ServerFn serve) {
  std::lock_guard lock(H().mu);
  H().server_config = std::move(config);
  H().server = std::move(serve);
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c) {
  ServerConfigFn fn;
  {
    std::lock_guard lock(H().mu);
    fn = H().server_config;
  }
  if (!fn) return ErrNotAvailable;
  return fn(std::move(c));
}

asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg) {
  ServerFn fn;
  {
    std::lock_guard lock(H().mu);
    fn = H().server;
  }
  if (!fn) co_return ErrNotAvailable;
  co_return co_await fn(std::move(ctx), std::move(conn), std::move(cfg));
}

}  // namespace veltrane::transport::shadowtls
