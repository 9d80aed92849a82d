// The Hysteria v1 client: one QUIC connection at a time, dialled on first
// use and again when a stream cannot be opened on it, authenticated on a
// control stream; a QUIC stream per proxied TCP connection; UDP sessions
// whose requests travel on a stream and whose messages ride QUIC
// datagrams, fragmented when too large for one.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/sync.h"
#include "core/common/quic/congestion.h"
#include "core/common/quic/quic.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/hysteria/transport/transport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::transport::hysteria {

// Read of a fast-open stream that the server refused; the conn's
// RejectError() holds "connection rejected: %s" with the server's message.
enum class Errc { connection_rejected = 1 };
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

// Makes the controller installed once the server accepted the hello, from
// the server's receive rate (bytes per second).
using CongestionFactory = std::function<std::unique_ptr<quic::CongestionControl>(uint64_t refBPS)>;

struct ClientOptions {
  std::string serverAddr;   // host:port, an IPv6 host in brackets
  std::string serverPorts;  // port-hopping list, or empty
  std::string protocol;     // "udp" when empty
  uint64_t sendBPS = 0;
  uint64_t recvBPS = 0;
  std::string auth;
  CongestionFactory congestionFactory;
  ObfuscatorPtr obfuscator;
  quic::TLSSettings tls;
  quic::Config quic;  // datagrams are switched on by the client
  std::chrono::milliseconds hopInterval{10000};
  bool fastOpen = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions opt);
  ~Client();

  // A stream to host:port through the server; "connection rejected: %s"
  // when the server refuses it (with fastOpen, at the first Read).
  asio::awaitable<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port,
                                                std::shared_ptr<PacketDialer> dialer);
  // One UDP session. Reads report the source as host:port; a write too
  // large for one datagram goes as fragments.
  asio::awaitable<Result<net::PacketConnPtr>> DialUDP(std::shared_ptr<PacketDialer> dialer);
  // Final: the connection ends with code 0, later dials fail with "closed".
  Error Close();

  // The server's hello on the current connection (tests).
  std::optional<ServerHello> LastServerHello() const;

  struct Session;

 private:
  explicit Client(ClientOptions opt) : opt_(std::move(opt)) {}
  asio::awaitable<Result<std::shared_ptr<Session>>> connect(const std::shared_ptr<PacketDialer>& dialer);
  struct Opened {
    std::shared_ptr<Session> session;
    quic::StreamPtr stream;
  };
  asio::awaitable<Result<Opened>> openStream(const std::shared_ptr<PacketDialer>& dialer);
  ClientOptions opt_;
  net::AsyncMutex reconnect_;  // dialling, stream opening and Close
  // Under reconnect_, and mu_ for readers outside it.
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;
  bool closed_ = false;
  // The one reassembly slot, shared by all sessions and connections; the
  // datagram tasks of an old and a new connection may run at once.
  struct SharedDefragger {
    std::mutex mu;
    Defragger d;
  };
  std::shared_ptr<SharedDefragger> defrag_ = std::make_shared<SharedDefragger>();
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::hysteria

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::hysteria::Errc> : true_type {};
}  // namespace std
