// Listening sockets of the inbounds and the control API: addresses are
// never resolved by name, fast open follows inbound-tfo, accepted sockets
// get the engine's keep-alive settings, and a routing mark when set.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"
#include "core/constant/listener.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::inbound {

// The address a listen uses: "localhost" becomes "127.0.0.1" (or "[::1]"
// for the 6 networks); another name fails with "invalid network address:
// <address>"; IP literals, an empty host and networks other than the
// ip/tcp/udp ones pass unchanged.
Result<std::string> preResolve(std::string_view network, std::string_view address);

class ListenConfig final : public constant::InboundListenConfig {
 public:
  // 0 means none.
  void SetRouteMark(int32_t mark) { routeMark_ = mark; }
  int32_t RouteMark() const { return routeMark_; }

  // A stream listener on the caller's executor ("tcp", "tcp4", "tcp6").
  asio::awaitable<Result<net::ListenerPtr>> Listen(Context::Ptr ctx, std::string network,
                                                  std::string address) override;
  // A datagram socket ("udp", "udp4", "udp6").
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address) override;

  // The same, without a coroutine.
  Result<net::ListenerPtr> ListenOn(const asio::any_io_executor& ex, std::string_view network,
                                    std::string_view address) const;
  Result<net::PacketConnPtr> ListenPacketOn(const asio::any_io_executor& ex, std::string_view network,
                                            std::string_view address) const;
  // One socket per executor on the same address (dialer::ListenConfig::ListenGroup).
  Result<std::vector<net::ListenerPtr>> ListenGroupOn(std::span<const asio::any_io_executor> exs,
                                                      std::string_view network, std::string_view address) const;
  Result<std::vector<net::PacketConnPtr>> ListenPacketGroupOn(std::span<const asio::any_io_executor> exs,
                                                              std::string_view network,
                                                              std::string_view address) const;
  Result<std::vector<net::PacketConnPtr>> ListenPacketGroup(std::span<const asio::any_io_executor> exs,
                                                            std::string_view network,
                                                            std::string_view address) override {
    return ListenPacketGroupOn(exs, network, address);
  }

 private:
  int32_t routeMark_ = 0;
};

}  // namespace veltrane::adapter::inbound
