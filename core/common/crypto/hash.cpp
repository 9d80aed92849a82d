#include "core/common/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace veltrane::crypto {
namespace {

const EVP_MD* Md(Hash h) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = nullptr;
  switch (h) {
    case Hash::kSHA256: md = sha256; break;
    case Hash::kSHA384: md = sha384; break;
    case Hash::kSHA1: md = sha1; break;
    case Hash::kMD5: md = md5; break;
  }
  if (!md) throw std::runtime_error("crypto: digest unavailable");
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A context per thread, reset for each use: allocation shows in handshakes.
EVP_MD_CTX* ThreadCtx() {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("crypto: out of memory");
  return ctx.get();
}

void DigestParts(Hash h, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  EVP_MD_CTX* c = ThreadCtx();
  bool ok = EVP_DigestInit_ex(c, Md(h), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c, out, nullptr) == 1;
  if (!ok) throw std::runtime_error("crypto: digest failed");
}

constexpr size_t kBlock = 128;  // enough for SHA-384's block; SHA-256 uses 64

size_t BlockSize(Hash h) { return h == Hash::kSHA384 ? 128 : 64; }

}  // namespace

size_t HashSize(Hash h) {
  switch (h) {
    case Hash::kSHA256: return 32;
    case Hash::kSHA384: return 48;
    case Hash::kSHA1: return 20;
    case Hash::kMD5: return 16;
  }
  return 0;
}

std::vector<uint8_t> Digest(Hash h, std::span<const uint8_t> in) {
  std::vector<uint8_t> out(HashSize(h));
  DigestParts(h, {in}, out.data());
  return out;
}

void DigestTo(Hash h, std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  if (out.size() < HashSize(h)) throw std::invalid_argument("crypto: digest output too short");
  DigestParts(h, parts, out.data());
}

void HMACTo(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t bs = BlockSize(h), hs = HashSize(h);
  if (out.size() < hs) throw std::invalid_argument("crypto: HMAC output too short");
  uint8_t k[kBlock] = {};
  if (key.size() > bs) {
    DigestParts(h, {key}, k);
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), k);
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < bs; i++) pad[i] = k[i] ^ 0x36;
  uint8_t inner[64];
  DigestParts(h, {std::span<const uint8_t>(pad, bs), in}, inner);
  for (size_t i = 0; i < bs; i++) pad[i] = k[i] ^ 0x5c;
  DigestParts(h, {std::span<const uint8_t>(pad, bs), std::span<const uint8_t>(inner, hs)}, out.data());
  OPENSSL_cleanse(k, bs);
  OPENSSL_cleanse(pad, bs);
  OPENSSL_cleanse(inner, hs);
}

std::vector<uint8_t> HMAC(Hash h, std::span<const uint8_t> key, std::span<const uint8_t> in) {
  std::vector<uint8_t> out(HashSize(h));
  HMACTo(h, key, in, out);
  return out;
}

std::vector<uint8_t> HKDFExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  if (salt.empty()) {
    std::vector<uint8_t> zeros(HashSize(h));
    return HMAC(h, zeros, ikm);
  }
  return HMAC(h, salt, ikm);
}

void HKDFExpand(Hash h, std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out) {
  size_t hs = HashSize(h);
  if (out.size() > 255 * hs) throw std::invalid_argument("HKDF: output too long");
  std::vector<uint8_t> t, msg;
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); i++) {
    msg.assign(t.begin(), t.end());
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(i);
    t = HMAC(h, prk, msg);
    size_t n = std::min(hs, out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + done);
    done += n;
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(msg.data(), msg.size());
}

}  // namespace veltrane::crypto
