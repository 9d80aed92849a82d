// The version-4 server side: authenticates each QUIC connection by its
// token and hands its TCP streams and UDP packets to the owner's callbacks.
#pragma once

#include "core/common/quic/quic.h"
#include "core/transport/tuic/common/server.h"
#include "core/transport/tuic/v4/protocol.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace veltrane::transport::tuic::v4 {

using ServerUDPPacket = common::ServerUDPPacket;

struct ServerOption {
  // Owns the stream when it returns no error; an error closes it. The
  // stream's writes wait until the Response has gone out.
  std::function<asio::awaitable<Error>(net::ConnPtr conn, socks5::Addr dest)> HandleTcpFn;
  std::function<asio::awaitable<void>(ServerUDPPacket packet)> HandleUdpFn;
  std::vector<std::array<uint8_t, 32>> Tokens;  // each GenTKN of a configured text
  size_t MaxUdpRelayPacketSize = 1500;
  std::chrono::milliseconds AuthenticationTimeout{1000};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOption opt, quic::ListenerPtr listener);
  // Accepts until the listener fails.
  asio::awaitable<Error> Serve();
  void Close() { listener_->Close(); }
  const ServerOption& Option() const { return opt_; }

 private:
  Server(ServerOption opt, quic::ListenerPtr l) : opt_(std::move(opt)), listener_(std::move(l)) {}
  ServerOption opt_;
  quic::ListenerPtr listener_;
};

}  // namespace veltrane::transport::tuic::v4
