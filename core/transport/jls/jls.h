// JLS: a proof of identity inside an ordinary TLS 1.3 handshake. The client
// sends as its random a 16-byte seed sealed with AES-256-GCM under a key and
// a 32-byte nonce made from its credentials and the rest of its ClientHello;
// a server that knows the user seals its ServerHello random the same way.
// A server that does not (a real site, or a JLS server relaying to one) gets
// a browser's certificate check and one decoy request. Both sides run on the
// own TLS engine; the server relays every stranger to its fallback site.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/tls/config.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::jls {

// "tls: jls authentication failed".
extern const Error ErrJLSAuthFailed;

struct Config {
  std::string Username;
  std::string Password;
};

struct ClientConfig {
  Config User;
  std::string ServerName;
  // Absent: "h2", "http/1.1"; present and empty: no protocol offered.
  std::optional<std::vector<std::string>> ALPN;
  std::string ClientFingerprint;
};

// "jls: server name is required", "jls: username is required", "jls:
// password is required".
Result<std::shared_ptr<ClientConfig>> NewClientConfig(std::string host, std::string username, std::string password,
                                                      std::optional<std::vector<std::string>> alpn);

// The TLS connection that carries the tunnel; nothing is closed on failure
// except after a fallback server's decoy request.
asio::awaitable<Result<net::ConnPtr>> NewClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg);
// Tests may put their own in place (null restores this one).
using ClientFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ClientConfig&)>;
void SetClient(ClientFn fn);

// ---- The authenticator ----

// A copy of a handshake message (type, 24-bit length, body) with its random
// (bytes 6 to 37) zeroed; "jls: invalid uTLS hello" unless the type is
// want, the message has at least 38 bytes and its length field is right.
Result<std::vector<uint8_t>> authData(std::span<const uint8_t> msg, uint8_t want);
using RandomSource = std::function<Error(std::span<uint8_t>)>;
// The seed sealed under the credentials and the authentication data, with
// fresh seeds while the result ends in a reserved TLS 1.3 value.
Result<std::array<uint8_t, 32>> jlsBuildFakeRandom(const Config& user, std::span<const uint8_t> seed,
                                                   const RandomSource& rand, std::span<const uint8_t> auth);
bool jlsCheckFakeRandom(const Config& user, std::span<const uint8_t> random, std::span<const uint8_t> auth);
// Replaces the random of a handshake message of type want with the user's
// fake random over its authentication data, seeded by the first half of the
// random already there (fresh seeds from the system's source).
Error jlsSealRandom(const Config& user, std::vector<uint8_t>& msg, uint8_t want);

// ---- Server ----

using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;
struct ServerConfig {
  std::string SNI;
  std::string Dest;
  std::vector<Config> Users;
  uint64_t RateLimit = 0;  // bits per second per direction, 0 for none
  DialFn Dial;
  std::vector<std::string> ALPN;
  // Built by NewServerConfig: a fresh self-signed P-256 certificate, the
  // ALPN list, TLS 1.3 only; and the server name a ClientHello must carry.
  std::shared_ptr<const tls::Config> TLSConfig;
  std::string RequiredServerName;
};
// "jls: dest is required", "jls: invalid dest address: <cause>", "jls: at
// least one user is required", the user checks, "jls: dial context is
// required".
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(ServerConfig c);
// The authenticated TLS connection, or an error once the stream has been
// relayed to Dest ("jls: connection relayed to fallback").
asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg);
using ServerFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr,
                                                                     std::shared_ptr<const ServerConfig>)>;
void SetServer(ServerFn fn);
// The user a served connection authenticated as.
std::pair<std::string, bool> UserFromConn(const net::ConnPtr& c);

// Paces one direction at a bit rate; a reservation is charged to the one
// after it, so after an idle spell the first step passes at once.
class BitRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  BitRateLimiter(uint64_t rateBps, Clock now = {});
  std::chrono::nanoseconds reserveN(std::chrono::steady_clock::time_point now, uint64_t n);
  // Waits for n bytes; the context's error when ctx ends first.
  asio::awaitable<Error> WaitN(Context::Ptr ctx, uint64_t n);

 private:
  std::mutex mu_;
  uint64_t rateBps_;
  std::chrono::steady_clock::time_point next_{};
  Clock now_;
};
// The bytes of 10 ms at rate, at least 1 and at most 65536.
size_t burstFor(uint64_t rateBps);
// conn paced at rate both ways; conn itself for 0.
net::ConnPtr newRateLimitedConn(net::ConnPtr conn, uint64_t rateBps, BitRateLimiter::Clock now = {});

}  // namespace veltrane::transport::jls
