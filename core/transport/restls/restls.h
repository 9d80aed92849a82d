// Restls client and server settings and the entry points of its transport,
// which installs itself here; until it does, both fail with ErrNotAvailable.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/tls/config.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::restls {

extern const Error ErrNotAvailable;

struct ClientConfig {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;  // "tls12" or "tls13", lower case
  std::string Script;       // empty: the default record script
  std::string ClientFingerprint;
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  bool TLS12Only = false;
  std::shared_ptr<tls::CertPool> RootCAs;
  tls::TimeSource Time;
  // Runs on every completed handshake; an error fails it.
  std::function<Error(const tls::ConnectionState&)> VerifyConnection;
};

// The hint is compared ignoring case; other hints are "invalid version
// hint: should be either tls12 or tls13".
Result<std::shared_ptr<ClientConfig>> NewRestlsConfig(std::string server_name, std::string password,
                                                      std::string version_hint, std::string script,
                                                      std::string client_fingerprint);
// Pins the server certificate (the pin format of the certificate store);
// the chain check is the pin's, for name_cert_verify or else the server name.
Error SetFingerprint(ClientConfig& c, std::string_view fingerprint, std::string name_cert_verify);
// Verifies the chain for name instead of the server name: "tls: no peer
// certificates" when the server sent none.
void SetNameCertVerify(ClientConfig& c, std::string name);

using ClientFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ClientConfig&)>;
void SetClient(ClientFn fn);
asio::awaitable<Result<net::ConnPtr>> NewRestls(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg);

using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;
struct ServerConfig {
  std::string ServerName;  // the dest of the real site
  std::string Password;
  std::string Script;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  DialFn Dial;
};
using ServerFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr,
                                                                     std::shared_ptr<const ServerConfig>)>;
void SetServer(ServerFn fn);
asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg);

}  // namespace veltrane::transport::restls
