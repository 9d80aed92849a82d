#include "core/common/crypto/xwing.h"

#include "core/common/crypto/keccak.h"
#include "core/common/crypto/mlkem768.h"
#include "core/common/crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string_view>

namespace veltrane::crypto::xwing {
namespace {

constexpr std::string_view kLabel = "\\.//^\\";
constexpr size_t kXOffset = mlkem768::kEncapsulationKeySize;

struct Expanded {
  mlkem768::KeyPair mlkem;
  x25519::Key xPriv;
  x25519::Key xPub;
  ~Expanded() {
    OPENSSL_cleanse(mlkem.dk.data(), mlkem.dk.size());
    OPENSSL_cleanse(xPriv.data(), xPriv.size());
  }
};

void Expand(std::span<const uint8_t, kSeedSize> seed, Expanded& e) {
  std::array<uint8_t, 96> wide{};
  Keccak x = Keccak::Shake256();
  x.Absorb(seed);
  x.Squeeze(wide);
  e.mlkem = mlkem768::KeyGen(std::span<const uint8_t, 64>(wide.data(), 64));
  std::copy(wide.begin() + 64, wide.end(), e.xPriv.begin());
  e.xPub = x25519::PublicFromPrivate(e.xPriv);
  OPENSSL_cleanse(wide.data(), wide.size());
}

SharedSecret Combine(std::span<const uint8_t> ssM, std::span<const uint8_t> ssX, std::span<const uint8_t> ctX,
                     std::span<const uint8_t> pkX) {
  std::vector<uint8_t> in;
  in.reserve(32 * 4 + kLabel.size());
  in.insert(in.end(), ssM.begin(), ssM.end());
  in.insert(in.end(), ssX.begin(), ssX.end());
  in.insert(in.end(), ctX.begin(), ctX.end());
  in.insert(in.end(), pkX.begin(), pkX.end());
  in.insert(in.end(), kLabel.begin(), kLabel.end());
  SharedSecret out = Sha3_256(in);
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

}  // namespace

std::vector<uint8_t> PublicKey(std::span<const uint8_t, kSeedSize> seed) {
  Expanded e;
  Expand(seed, e);
  std::vector<uint8_t> pk = e.mlkem.ek;
  pk.insert(pk.end(), e.xPub.begin(), e.xPub.end());
  return pk;
}

Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> publicKey, std::span<const uint8_t, kRandomSize> rand) {
  if (publicKey.size() != kPublicKeySize) return Error::New("xwing: public key of the wrong size");
  auto pkM = publicKey.first(kXOffset);
  std::span<const uint8_t, 32> pkX(publicKey.data() + kXOffset, 32);
  auto m = mlkem768::EncapsulateWith(pkM, std::span<const uint8_t, 32>(rand.data(), 32));
  if (!m) return m.error();
  std::span<const uint8_t, 32> eph(rand.data() + 32, 32);
  auto ctX = x25519::PublicFromPrivate(eph);
  auto ssX = x25519::Shared(eph, pkX);
  if (!ssX) return Error::New("xwing: bad X25519 key");
  Encapsulation out;
  out.secret = Combine(m->secret, *ssX, ctX, pkX);
  out.ciphertext = std::move(m->ciphertext);
  out.ciphertext.insert(out.ciphertext.end(), ctX.begin(), ctX.end());
  OPENSSL_cleanse(m->secret.data(), m->secret.size());
  OPENSSL_cleanse(ssX->data(), ssX->size());
  return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> publicKey) {
  std::array<uint8_t, kRandomSize> rand{};
  if (RAND_bytes(rand.data(), static_cast<int>(rand.size())) != 1) return Error::New("xwing: no random bytes");
  auto out = EncapsulateWith(publicKey, rand);
  OPENSSL_cleanse(rand.data(), rand.size());
  return out;
}

Result<SharedSecret> Decapsulate(std::span<const uint8_t> ciphertext, std::span<const uint8_t, kSeedSize> seed) {
  if (ciphertext.size() != kCiphertextSize) return Error::New("xwing: ciphertext of the wrong size");
  Expanded e;
  Expand(seed, e);
  auto ssM = mlkem768::Decapsulate(e.mlkem.dk, ciphertext.first(mlkem768::kCiphertextSize));
  if (!ssM) return ssM.error();
  std::span<const uint8_t, 32> ctX(ciphertext.data() + mlkem768::kCiphertextSize, 32);
  auto ssX = x25519::Shared(e.xPriv, ctX);
  if (!ssX) return Error::New("xwing: bad X25519 share");
  auto out = Combine(*ssM, *ssX, ctX, e.xPub);
  OPENSSL_cleanse(ssM->data(), ssM->size());
  OPENSSL_cleanse(ssX->data(), ssX->size());
  return out;
}

}  // namespace veltrane::crypto::xwing
