// ShadowTLS versions 1 to 3: a genuine TLS handshake with a real web server
// (the handshake server) that the ShadowTLS server relays, after which the
// proxy stream travels raw (v1) or in application-data records (v2, v3).
// The client runs the handshake on the own TLS engine; the server needs no
// TLS stack, only records and hello parsers (record.h).
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::shadowtls {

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

// ---- Client ----

// Fills the 32-byte session id of the ClientHello message hello (type and
// length included); an error ends the handshake.
using TLSSessionIDGeneratorFunc = std::function<Error(std::span<const uint8_t> hello, std::span<uint8_t> session_id)>;
// A complete TLS client handshake over the stream; the hook may be empty.
using TLSHandshakeFunc =
    std::function<asio::awaitable<Error>(Context::Ptr, net::ConnPtr, TLSSessionIDGeneratorFunc)>;

class Client {
 public:
  // The error of the version check; no default version here.
  static Result<std::shared_ptr<const Client>> New(int version, std::string password, bool strictMode,
                                                   TLSHandshakeFunc handshake);
  // The connection that carries the proxy stream; nothing is closed on
  // failure.
  asio::awaitable<Result<net::ConnPtr>> DialContextConn(Context::Ptr ctx, net::ConnPtr conn) const;

 private:
  Client() = default;
  int version_ = 0;
  std::string password_;
  bool strictMode_ = false;
  TLSHandshakeFunc tlsHandshake_;
};

// The version 3 session-id hook for a password.
TLSSessionIDGeneratorFunc generateSessionID(std::string password);

// The handshake operation of an option: plain or browser-shaped hello on
// the own engine, reading record by record so nothing past the handshake
// is consumed.
Result<TLSHandshakeFunc> NewHandshakeFunc(const ShadowTLSOption& option);

// A client with strict mode off, over conn. Tests may put their own in
// place with SetClient (null restores this one).
using ClientFn =
    std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ShadowTLSOption&)>;
void SetClient(ClientFn fn);
asio::awaitable<Result<net::ConnPtr>> NewShadowTLS(Context::Ptr ctx, net::ConnPtr conn, const ShadowTLSOption& option);

// ---- Server ----

using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;
struct User {
  std::string Name;
  std::string Password;
};
struct HandshakeTarget {
  std::string Server;  // host:port
  DialFn Dial;
  bool Usable() const { return !Server.empty() && Dial; }
};
enum class WildcardSNI { kOff = 0, kAuthed = 1, kAll = 2 };
struct ServerConfig {
  int Version = 0;
  std::string Password;
  std::vector<User> Users;
  HandshakeTarget Handshake;
  std::vector<std::pair<std::string, HandshakeTarget>> HandshakeForServerName;
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::kOff;
  // Wildcard mode 2, unauthenticated clients: whether a server name may be
  // dialled (a host name resolving only to public addresses). Set by
  // NewServerConfig to the system resolver's check; tests replace it.
  std::function<asio::awaitable<bool>(std::string host)> PublicHost;
};
using ServerConfigFn = std::function<Result<std::shared_ptr<const ServerConfig>>(ServerConfig)>;
using ServerFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr,
                                                                     std::shared_ptr<const ServerConfig>)>;
// Tests may put their own in place (nulls restore these).
void SetServer(ServerConfigFn config, ServerFn serve);
// The checks in order: version, users of version 3, wildcard mode, the
// default target, the per-name targets.
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c);
// The connection for the inner protocol, or an error once the connection
// has been relayed to the target (it is then consumed).
asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg);
// The version 3 user a served connection authenticated as, when its name
// is not empty.
std::pair<std::string, bool> UserFromConn(const net::ConnPtr& c);

// The server name of a whole ClientHello record.
Result<std::string> extractServerName(std::span<const uint8_t> record);
Result<std::string> parseServerNameExtension(std::span<const uint8_t> data);
// The version 2 target, and the version 3 target for a name.
const HandshakeTarget& selectHandshake(const ServerConfig& c, std::span<const uint8_t> clientHello);
HandshakeTarget selectV3Handshake(const ServerConfig& c, const std::string& name, bool authenticated);

}  // namespace veltrane::transport::shadowtls
