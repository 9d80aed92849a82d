// The Hysteria 2 client: one QUIC connection at a time, authenticated by an
// HTTP/3 POST, carrying proxy streams on QUIC streams and UDP sessions in
// QUIC datagrams. The connection is dialled on first use and again once it
// has ended; concurrent first uses share one dial.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/quic/quic.h"
#include "core/common/singleflight/singleflight.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::transport::hysteria2 {

struct ClientConfig {
  // Opens a QUIC connection to the server with datagrams enabled and ALPN
  // "h3" (the caller's TLS, obfuscation and port choice live there).
  std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr)> dial;
  std::string auth;
  // Bytes per second; 0 when unknown.
  uint64_t sendBPS = 0;
  uint64_t receiveBPS = 0;
  // Installs the congestion controller used when the server asks for
  // automatic control or no send rate is known (BBR in the outbound).
  std::function<void(const quic::ConnectionPtr&)> congestionHook;
  // Largest UDP message per QUIC datagram; longer ones are fragmented.
  size_t udpMTU = 1197;
  // The QUIC handshake and authentication together; 0: no limit of ours.
  std::chrono::milliseconds handshakeTimeout{0};
};

// What the server answered to the authentication.
struct AuthResult {
  bool udpEnabled = false;
  bool rxAuto = false;  // "auto": the server leaves congestion control to us
  uint64_t rx = 0;      // the server's receive rate, bytes per second
  uint64_t sendRate = 0;  // the fixed rate installed, 0 when the hook ran
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientConfig cfg);
  ~Client();

  // A proxied stream to address ("host:port"); the server's refusal fails
  // with its message.
  asio::awaitable<Result<net::ConnPtr>> TCP(Context::Ptr ctx, std::string address);
  // A UDP session; fails when the server did not allow UDP.
  asio::awaitable<Result<net::PacketConnPtr>> UDP(Context::Ptr ctx);
  // Ends the connection with reason; later calls fail.
  Error Close(std::string reason);

  // The authentication of the current connection (tests).
  std::optional<AuthResult> LastAuth() const;

  struct Session;

 private:
  explicit Client(ClientConfig cfg);
  asio::awaitable<Result<std::shared_ptr<Session>>> session(Context::Ptr ctx);
  asio::awaitable<Result<std::shared_ptr<Session>>> connect(Context::Ptr ctx);

  ClientConfig cfg_;
  singleflight::Group<std::shared_ptr<Session>> dialing_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::hysteria2
