// Packet connections whose writes can often be done at once.
#pragma once

#include "core/common/net/address.h"

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace veltrane::net {

// Beside net::PacketConn, on connections whose WriteTo mostly completes
// without waiting: a busy writer finds it once (dynamic_cast) and tries
// first, so it spends no coroutine frame per datagram.
class TryPacketWriter {
 public:
  // WriteTo's result when the write needs no wait; none, with nothing
  // sent, when only WriteTo can do it. On the connection's executor.
  virtual std::optional<std::error_code> TryWriteTo(std::span<const uint8_t> b, const Address& to) = 0;

 protected:
  ~TryPacketWriter() = default;
};

}  // namespace veltrane::net
