// Packet connections whose writes can often be done at once.
#pragma once

#include "core/common/net/address.h"
#include "core/common/net/packet.h"

#include <cstdint>
#include <memory>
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

// The T that writing pc amounts to: pc itself, or one under wrappers whose
// writer may be replaced (WriterReplaceable); null when there is none. It
// lives as long as pc.
template <typename T>
T* FindWriter(const PacketConnPtr& pc) {
  for (auto c = pc; c; c = c->WriterReplaceable() ? c->Upstream() : nullptr) {
    if (auto* w = dynamic_cast<T*>(c.get())) return w;
  }
  return nullptr;
}

}  // namespace veltrane::net
