#include "core/transport/wireguard/session.h"

#include <cstring>

namespace veltrane::transport::wireguard {

Keypair::Keypair(const Key& send, const Key& recv, uint32_t localIndex, uint32_t remoteIndex)
    : send_(crypto::AeadKind::kChaCha20Poly1305, send),
      recv_(crypto::AeadKind::kChaCha20Poly1305, recv),
      localIndex_(localIndex),
      remoteIndex_(remoteIndex) {}

std::optional<std::span<uint8_t>> Keypair::Seal(std::span<uint8_t> buf, size_t n) {
  const size_t total = TransportSize(n);
  if (buf.size() < total || sendCounter_ >= kRejectAfterMessages) return std::nullopt;
  const size_t padded = total - kTransportHeaderSize - kTagSize;
  std::memset(buf.data() + kTransportHeaderSize + n, 0, padded - n);
  const uint64_t counter = sendCounter_++;
  StoreLE32(buf.data(), kMessageTransport);
  StoreLE32(buf.data() + 4, remoteIndex_);
  StoreLE64(buf.data() + 8, counter);
  const auto nonce = CounterNonce(counter);
  uint8_t* body = buf.data() + kTransportHeaderSize;
  send_.Seal(nonce, {}, {body, padded}, body);
  return buf.first(total);
}

std::optional<std::span<uint8_t>> Keypair::Open(std::span<uint8_t> msg) {
  if (msg.size() < kTransportMinSize || LoadLE32(msg.data()) != kMessageTransport ||
      LoadLE32(msg.data() + 4) != localIndex_)
    return std::nullopt;
  const uint64_t counter = LoadLE64(msg.data() + 8);
  if (counter >= kRejectAfterMessages) return std::nullopt;
  const auto nonce = CounterNonce(counter);
  uint8_t* body = msg.data() + kTransportHeaderSize;
  const size_t ctLen = msg.size() - kTransportHeaderSize;
  if (!recv_.Open(nonce, {}, {body, ctLen}, body)) return std::nullopt;
  if (!replay_.ValidateCounter(counter)) return std::nullopt;
  return std::span<uint8_t>(body, ctLen - kTagSize);
}

}  // namespace veltrane::transport::wireguard
