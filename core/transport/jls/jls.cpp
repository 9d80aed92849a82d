#include "core/transport/jls/jls.h"

#include <mutex>

namespace veltrane::transport::jls {
namespace {
std::mutex mu;
ClientFn client_fn;
ServerFn server_fn;
}  // namespace

const Error ErrNotAvailable = Error::New("jls: transport not available in this build");

Result<std::shared_ptr<ClientConfig>> NewClientConfig(std::string host, std::string username, std::string password,
                                                      std::optional<std::vector<std::string>> alpn) {
  if (host.empty()) return Error::New("jls: server name is required");
  if (username.empty()) return Error::New("jls: username is required");
  if (password.empty()) return Error::New("jls: password is required");
  auto c = std::make_shared<ClientConfig>();
  c->User = {std::move(username), std::move(password)};
  c->ServerName = std::move(host);
  c->ALPN = alpn ? std::move(*alpn) : std::vector<std::string>{"h2", "http/1.1"};
  return c;
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c) {
  if (c.Dest.empty()) return Error::New("jls: dest is required");
  auto colon = c.Dest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == c.Dest.size())
    return Error::Format("jls: invalid dest address: address {}: missing port in address", c.Dest);
  if (c.Users.empty()) return Error::New("jls: at least one user is required");
  for (const auto& u : c.Users) {
    if (u.Username.empty()) return Error::New("jls: username is required");
    if (u.Password.empty()) return Error::New("jls: password is required");
  }
  if (c.ALPN.empty()) c.ALPN = {"h2", "http/1.1"};
  return std::make_shared<const ServerConfig>(std::move(c));
}

void SetClient(ClientFn fn) {
  std::lock_guard lock(mu);
  client_fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> NewClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg) {
  ClientFn fn;
  {
    std::lock_guard lock(mu);
    fn = client_fn;
  }
  if (!fn) co_return ErrNotAvailable;
  co_return co_await fn(std::move(ctx), std::move(conn), cfg);
}

void SetServer(ServerFn fn) {
  std::lock_guard lock(mu);
  server_fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg) {
  ServerFn fn;
  {
    std::lock_guard lock(mu);
    fn = server_fn;
  }
  if (!fn) co_return ErrNotAvailable;
  co_return co_await fn(std::move(ctx), std::move(conn), std::move(cfg));
}

}  // namespace veltrane::transport::jls
