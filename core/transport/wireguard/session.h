// One keypair of a finished handshake and the transport messages it seals
// and opens: type 4, the receiver's index, a 64-bit counter, then the
// payload padded to 16 bytes and sealed (32 + 16n bytes on the wire).
#pragma once

#include "core/common/crypto/aead.h"
#include "core/transport/wireguard/noise.h"
#include "core/transport/wireguard/replay.h"

#include <optional>
#include <span>

namespace veltrane::transport::wireguard {

// The transport message for a payload of n bytes.
constexpr size_t TransportSize(size_t n) { return kTransportHeaderSize + ((n + 15) & ~size_t(15)) + kTagSize; }

class Keypair {
 public:
  Keypair(const Key& send, const Key& recv, uint32_t localIndex, uint32_t remoteIndex);

  uint32_t LocalIndex() const { return localIndex_; }
  uint32_t RemoteIndex() const { return remoteIndex_; }
  uint64_t NextCounter() const { return sendCounter_; }

  // Seals in place: the payload sits at buf[16..16+n), buf has room for
  // TransportSize(n). Returns the message, or nothing once the counter is
  // spent (a new handshake is due).
  std::optional<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t n);
  // Opens a transport message in place. The counter is taken only after
  // the tag checks, so a forged message cannot move the window. Returns the
  // padded payload (empty for a keep-alive).
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> msg);

 private:
  crypto::Aead send_, recv_;
  uint32_t localIndex_, remoteIndex_;
  uint64_t sendCounter_ = 0;
  ReplayFilter replay_;
};

}  // namespace veltrane::transport::wireguard
