#include "core/common/crypto/hash.h"
#include "core/transport/jls/internal.h"
#include "core/transport/jls/jls.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace veltrane::transport::jls {
namespace {

std::array<uint8_t, 32> jlsHash(const std::string& text, std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  crypto::DigestTo(crypto::Hash::kSHA256,
                   {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), b}, out);
  return out;
}

// AES-256-GCM with a 32-byte nonce, no additional data; seal appends the
// 16-byte tag, open checks it.
struct AEAD {
  std::array<uint8_t, 32> key, nonce;
};
AEAD newJLSAEAD(const Config& user, std::span<const uint8_t> auth) {
  return AEAD{jlsHash(user.Password, auth), jlsHash(user.Username, auth)};
}

bool Gcm(const AEAD& a, bool seal, std::span<const uint8_t> in, std::span<uint8_t> out, std::span<uint8_t, 16> tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(a.nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, a.key.data(), a.nonce.data(), seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size())) == 1;
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  int m = 0;
  ok = ok && EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

const Error ErrJLSAuthFailed = Error::New("tls: jls authentication failed");

bool reservedEnding(std::span<const uint8_t, 32> r) {
  static const uint8_t kEndings[3][8] = {{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01},
                                         {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00},
                                         {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C}};
  for (const auto& e : kEndings)
    if (std::memcmp(r.data() + 24, e, 8) == 0) return true;
  return false;
}

Result<std::vector<uint8_t>> authData(std::span<const uint8_t> msg, uint8_t want) {
  if (msg.size() < 38 || msg[0] != want || (size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]) != msg.size() - 4)
    return Error::New("jls: invalid uTLS hello");
  std::vector<uint8_t> d(msg.begin(), msg.end());
  std::fill(d.begin() + 6, d.begin() + 38, 0);
  return d;
}

Result<std::array<uint8_t, 32>> jlsBuildFakeRandom(const Config& user, std::span<const uint8_t> seed,
                                                   const RandomSource& rand, std::span<const uint8_t> auth) {
  if (seed.size() != 16) return Error::New("jls: random seed must be 16 bytes");
  const AEAD a = newJLSAEAD(user, auth);
  std::array<uint8_t, 16> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  std::array<uint8_t, 32> out{};
  for (;;) {
    if (!Gcm(a, true, s, std::span<uint8_t>(out).first(16), std::span<uint8_t, 16>(out.data() + 16, 16)))
      return Error::New("jls: seal failed");
    if (!reservedEnding(out)) return out;
    if (Error err = rand(s)) return err;
  }
}

Error jlsSealRandom(const Config& user, std::vector<uint8_t>& msg, uint8_t want) {
  auto auth = authData(msg, want);
  if (!auth) return auth.error();
  auto fake = jlsBuildFakeRandom(
      user, std::span<const uint8_t>(msg).subspan(6, 16),
      [](std::span<uint8_t> b) -> Error {
        if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("jls: random source failed");
        return {};
      },
      *auth);
  if (!fake) return fake.error();
  std::copy(fake->begin(), fake->end(), msg.begin() + 6);
  return {};
}

bool jlsCheckFakeRandom(const Config& user, std::span<const uint8_t> random, std::span<const uint8_t> auth) {
  if (random.size() != 32) return false;
  const AEAD a = newJLSAEAD(user, auth);
  std::array<uint8_t, 16> tag{}, plain{};
  std::copy(random.begin() + 16, random.end(), tag.begin());
  return Gcm(a, false, random.first(16), plain, tag);
}

}  // namespace veltrane::transport::jls
