// JLS settings and the entry points of its transport, which installs itself
// here; until it does, both fail with ErrNotAvailable.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::transport::jls {

extern const Error ErrNotAvailable;

struct Config {
  std::string Username;
  std::string Password;
};

struct ClientConfig {
  Config User;
  std::string ServerName;
  std::vector<std::string> ALPN;
  std::string ClientFingerprint;
};

// "jls: server name is required", "jls: username is required", "jls:
// password is required"; an absent alpn gives "h2", "http/1.1".
Result<std::shared_ptr<ClientConfig>> NewClientConfig(std::string host, std::string username, std::string password,
                                                      std::optional<std::vector<std::string>> alpn);

using ClientFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ClientConfig&)>;
void SetClient(ClientFn fn);
asio::awaitable<Result<net::ConnPtr>> NewClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg);

using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;
struct ServerConfig {
  std::string SNI;
  std::string Dest;
  std::vector<Config> Users;
  uint64_t RateLimit = 0;
  DialFn Dial;
  std::vector<std::string> ALPN;
};
// "jls: dest is required", "jls: invalid dest address: <cause>", "jls: at
// least one user is required", then the user checks.
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c);
using ServerFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr,
                                                                     std::shared_ptr<const ServerConfig>)>;
void SetServer(ServerFn fn);
asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg);

}  // namespace veltrane::transport::jls
