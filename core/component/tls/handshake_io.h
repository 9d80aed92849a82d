// What the hello writer and both TLS versions' handshakes share: writers of
// the big-endian fields and length-prefixed vectors of handshake messages,
// and signing and verifying with a signature scheme.
#pragma once

#include "core/common/binio/wire.h"
#include "core/common/errors/error.h"
#include "core/component/tls/alert.h"
#include "core/component/tls/config.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::tls::own::wire {

using Bytes = std::vector<uint8_t>;
using Reader = binio::WireReader;

inline void Put8(Bytes& b, size_t v) { b.push_back(uint8_t(v)); }
inline void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void Put24(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 16));
  Put16(b, v & 0xffff);
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xffff);
}
inline void PutBytes(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
inline void PutBytes(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Writes a length field of w bytes before what fill appends.
template <typename F>
void Prefixed(Bytes& b, int w, F fill) {
  size_t at = b.size();
  b.insert(b.end(), size_t(w), 0);
  fill(b);
  size_t n = b.size() - at - size_t(w);
  for (int i = 0; i < w; i++) b[at + size_t(i)] = uint8_t(n >> (8 * (w - 1 - i)));
}

inline bool U32(Reader& r, uint32_t& v) {
  uint16_t hi, lo;
  if (!r.U16(hi) || !r.U16(lo)) return false;
  v = uint32_t(hi) << 16 | lo;
  return true;
}

inline Error Decode(std::string_view what) {
  return AlertError(kAlertDecodeError, fmt::format("tls: malformed {}", what));
}

inline std::chrono::system_clock::time_point Now(const Config& cfg) {
  return cfg.Time ? cfg.Time() : std::chrono::system_clock::now();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The digest of a scheme; none for Ed25519, which signs the message itself.
// Which schemes a version takes is its own check.
inline const EVP_MD* SchemeDigest(uint16_t scheme) {
  switch (scheme) {
    case 0x0401: case 0x0403: case 0x0804: return EVP_sha256();
    case 0x0501: case 0x0503: case 0x0805: return EVP_sha384();
    case 0x0601: case 0x0603: case 0x0806: return EVP_sha512();
    default: return nullptr;
  }
}
inline bool IsPSS(uint16_t scheme) { return scheme >= 0x0804 && scheme <= 0x0806; }

inline bool SetPadding(EVP_PKEY_CTX* pctx, uint16_t scheme) {
  if (!IsPSS(scheme)) return true;
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
}

inline bool Verify(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, SchemeDigest(scheme), nullptr, key) != 1 ||
      !SetPadding(pctx, scheme))
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

inline Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  const auto failed = [] { return AlertError(kAlertInternalError, "tls: signing failed"); };
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, SchemeDigest(scheme), nullptr, key) != 1 ||
      !SetPadding(pctx, scheme) || EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1)
    return failed();
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) return failed();
  sig.resize(len);
  return sig;
}

}  // namespace veltrane::tls::own::wire
