// The outbound's dialer as the packet dialer of a QUIC dial
// (transport::tuic::common::DialQuic): every QUIC socket is opened with the
// outbound's binding and routing settings. Users link veltrane_tuic_common.
#pragma once

#include "core/constant/adapters.h"
#include "core/transport/tuic/common/quic.h"

#include <memory>
#include <string>

namespace veltrane::adapter::outbound {

class DialerPacketDialer final : public transport::tuic::common::PacketDialer {
 public:
  explicit DialerPacketDialer(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                          netip::AddrPort remote) override {
    co_return co_await d_->ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

}  // namespace veltrane::adapter::outbound
