// ShadowTLS settings and the entry points of its transport. The transport
// itself (handshake with the decoy server, framing) installs its client and
// server here; until it does, both fail with ErrNotAvailable.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::shadowtls {

extern const Error ErrNotAvailable;

struct Config {
  std::string Password;
  int Version = 2;
};

// A version of 0 means 2; others outside 1 to 3 are
// "shadow-tls: unknown protocol version: <n>".
Result<std::shared_ptr<const Config>> NewConfig(std::string password, int version);

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// "h2", "http/1.1": the ALPN when none is given (one list, never written).
const std::vector<std::string>& DefaultALPN();

using ClientFn =
    std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ShadowTLSOption&)>;
void SetClient(ClientFn fn);
asio::awaitable<Result<net::ConnPtr>> NewShadowTLS(Context::Ptr ctx, net::ConnPtr conn, const ShadowTLSOption& option);

// The server side, for the listeners.
using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;
struct User {
  std::string Name;
  std::string Password;
};
struct HandshakeTarget {
  std::string Server;
  DialFn Dial;
};
enum class WildcardSNI { kOff, kAuthed, kAll };
struct ServerConfig {
  int Version = 0;
  std::string Password;
  std::vector<User> Users;
  HandshakeTarget Handshake;
  std::vector<std::pair<std::string, HandshakeTarget>> HandshakeForServerName;
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::kOff;
};
using ServerConfigFn = std::function<Result<std::shared_ptr<const ServerConfig>>(ServerConfig)>;
using ServerFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr,
                                                                     std::shared_ptr<const ServerConfig>)>;
void SetServer(ServerConfigFn config, ServerFn serve);
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c);
asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg);

}  // namespace veltrane::transport::shadowtls
