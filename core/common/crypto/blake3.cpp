#include "core/common/crypto/blake3.h"

#include <blake3.h>

#include <new>

namespace veltrane::crypto {

struct Blake3::Raw : blake3_hasher {};

Blake3::Raw* Blake3::raw() { return std::launder(reinterpret_cast<Raw*>(state_)); }
const Blake3::Raw* Blake3::raw() const { return std::launder(reinterpret_cast<const Raw*>(state_)); }

Blake3::Blake3() {
  static_assert(sizeof(Raw) <= sizeof(state_) && alignof(Raw) <= 8);
  blake3_hasher_init(new (state_) Raw);
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeySize> key) {
  Blake3 h;
  blake3_hasher_init_keyed(h.raw(), key.data());
  return h;
}

Blake3 Blake3::DeriveKey(std::span<const uint8_t> context) {
  Blake3 h;
  blake3_hasher_init_derive_key_raw(h.raw(), context.data(), context.size());
  return h;
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  return DeriveKey(std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
}

void Blake3::Update(std::span<const uint8_t> data) { blake3_hasher_update(raw(), data.data(), data.size()); }

void Blake3::Final(std::span<uint8_t> out) const { blake3_hasher_finalize(raw(), out.data(), out.size()); }

void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Blake3 h;
  h.Update(data);
  h.Final(out);
}

void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  auto h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Final(out);
}

}  // namespace veltrane::crypto
