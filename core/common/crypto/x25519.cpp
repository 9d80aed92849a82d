#include "core/common/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace veltrane::crypto::x25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Key GeneratePrivate() {
  Key k;
  if (RAND_bytes(k.data(), int(k.size())) != 1) throw std::runtime_error("X25519: random source failed");
  return k;
}

Key PublicFromPrivate(std::span<const uint8_t, 32> priv) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Key out;
  size_t len = out.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("X25519: public key failed");
  return out;
}

Result<Key> Shared(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> peer) {
  Pkey self(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!self || !other) return Error::New("X25519: invalid key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  Key out;
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return Error::New("X25519: key agreement failed");
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Error::New("X25519: key agreement failed");
  return out;
}

}  // namespace veltrane::crypto::x25519
