#include "core/common/keytext/sudoku.h"

#include "core/common/utils/hash.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <vector>

namespace veltrane::sudoku {
namespace {

// The group order l of edwards25519, little-endian.
constexpr Scalar kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool Canonical(const Scalar& s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to l
}

// A uniform scalar: 64 random bytes reduced modulo l.
Result<Scalar> RandomScalar() {
  std::array<uint8_t, 64> wide{};
  if (RAND_bytes(wide.data(), static_cast<int>(wide.size())) != 1) return Error::New("read random bytes failed");
  Scalar s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  OPENSSL_cleanse(wide.data(), wide.size());
  return s;
}

Result<Point> BaseMul(const Scalar& x) {
  Point p{};
  // Fails only for the zero scalar, whose point is the identity.
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), x.data()) != 0) return Error::New("invalid scalar: zero");
  return p;
}

Error ScalarFrom(std::span<const uint8_t> b, Scalar& out, std::string_view what) {
  std::copy(b.begin(), b.end(), out.begin());
  if (!Canonical(out)) return Error::Format("invalid {}: scalar is not below the group order", what);
  return {};
}

}  // namespace

Result<KeyPair> GenerateMasterKey() {
  if (sodium_init() < 0) return Error::New("libsodium initialisation failed");
  auto x = RandomScalar();
  if (!x) return x.error();
  auto p = BaseMul(*x);
  if (!p) return p.error();
  return KeyPair{*x, *p};
}

Result<std::string> SplitPrivateKey(const Scalar& x) {
  auto r = RandomScalar();
  if (!r) return r.error();
  Scalar k{};
  crypto_core_ed25519_scalar_sub(k.data(), x.data(), r->data());
  std::string text = utils::detail::HexEncode(*r) + utils::detail::HexEncode(k);
  OPENSSL_cleanse(r->data(), r->size());
  OPENSSL_cleanse(k.data(), k.size());
  return text;
}

Result<Point> RecoverPublicKey(std::string_view keyText) {
  std::vector<uint8_t> raw(keyText.size() / 2);
  if (auto err = utils::detail::HexDecode(keyText, raw)) return Error::Wrap("invalid hex", err);
  Scalar x{};
  Error err;
  if (raw.size() == 32) {
    err = ScalarFrom(raw, x, "scalar");
  } else if (raw.size() == 64) {
    Scalar r{}, k{};
    err = ScalarFrom(std::span(raw).first(32), r, "scalar r");
    if (!err) err = ScalarFrom(std::span(raw).subspan(32), k, "scalar k");
    if (!err) crypto_core_ed25519_scalar_add(x.data(), r.data(), k.data());
    OPENSSL_cleanse(r.data(), r.size());
    OPENSSL_cleanse(k.data(), k.size());
  } else {
    err = Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  if (err) return err;
  auto p = BaseMul(x);
  OPENSSL_cleanse(x.data(), x.size());
  return p;
}

std::string EncodePoint(const Point& p) { return utils::detail::HexEncode(p); }

Result<KeyPairTexts> GenKeyPair() {
  auto kp = GenerateMasterKey();
  if (!kp) return kp.error();
  auto split = SplitPrivateKey(kp->Private);
  OPENSSL_cleanse(kp->Private.data(), kp->Private.size());
  if (!split) return split.error();
  return KeyPairTexts{*split, EncodePoint(kp->Public)};
}

}  // namespace veltrane::sudoku
