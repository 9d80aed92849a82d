// The ShadowQUIC client: one QUIC connection at a time, dialed on first use
// and again after it has ended; one bidirectional stream per TCP connection
// (the request, then the raw bytes) and per UDP association (its control
// stream); Brutal negotiated in the background on each new connection when
// a rate is set.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/sync.h"
#include "core/transport/shadowquic/udp.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::transport::shadowquic {

using DialFunc = std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr)>;

struct ClientOption {
  DialFunc Dial{};
  bool UDPOverStream = false;
  std::string CongestionController{};
  uint64_t SendBPS = 0;     // the cap of our sending rate under Brutal; 0: never Brutal
  uint64_t ReceiveBPS = 0;  // announced to the server; 0: none
  int64_t CWND = 0;
  std::string BBRProfile{};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOption opt);
  ~Client();

  // The request is written at once; no answer is awaited.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest);
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx);
  Error Close();

  // For tests: the connection in use, if any.
  ConnStatePtr Current();

 private:
  explicit Client(ClientOption opt) : opt_(std::move(opt)) {}
  asio::awaitable<Result<ConnStatePtr>> getConn(Context::Ptr ctx);
  static asio::awaitable<void> negotiateBrutal(std::shared_ptr<const ClientOption> opt, ConnStatePtr state);

  std::shared_ptr<const ClientOption> optPtr() const { return std::make_shared<const ClientOption>(opt_); }
  const ClientOption opt_;
  net::AsyncMutex dialMu_;  // one dial at a time; later callers share it
  std::mutex mu_;           // conn_ and closed_
  ConnStatePtr conn_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::shadowquic
