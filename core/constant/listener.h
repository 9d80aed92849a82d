// The inbound side: listeners and their configurations.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"
#include "core/constant/tunnel.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Both describe the same listener, so a reload can keep it running.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The address actually listened on.
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands every connection and datagram to tunnel.
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The listen address as configured.
  virtual std::string RawAddress() const = 0;
};

class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual asio::awaitable<Result<net::ListenerPtr>> Listen(Context::Ptr ctx, std::string network,
                                                          std::string address) = 0;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                                  std::string address) = 0;
  // One datagram socket per executor, all on one address with
  // SO_REUSEPORT; a configuration that cannot make groups says so with
  // an error and the caller opens one socket.
  virtual Result<std::vector<net::PacketConnPtr>> ListenPacketGroup(std::span<const asio::any_io_executor> exs,
                                                                    std::string_view network,
                                                                    std::string_view address) {
    (void)exs;
    (void)network;
    (void)address;
    return Error::New("no socket groups");
  }
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::Address> AddrList() const = 0;
  virtual Error Close() = 0;
  virtual std::string Config() const = 0;
};

}  // namespace veltrane::constant
