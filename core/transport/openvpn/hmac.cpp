#include "core/transport/openvpn/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace veltrane::transport::openvpn {
namespace {

const char* DigestName(Digest d) {
  switch (d) {
    case Digest::kMD5: return "MD5";
    case Digest::kSHA1: return "SHA1";
    case Digest::kSHA256: return "SHA2-256";
    case Digest::kSHA384: return "SHA2-384";
    case Digest::kSHA512: return "SHA2-512";
  }
  return "SHA2-256";
}

EVP_MAC* HmacAlg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("openvpn: HMAC unavailable");
  return mac;
}

EVP_MAC_CTX* NewKeyed(Digest d, std::span<const uint8_t> key) {
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(HmacAlg());
  if (!c) throw std::runtime_error("openvpn: out of memory");
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(d)), 0);
  params[1] = OSSL_PARAM_construct_end();
  static const uint8_t kEmpty[1] = {0};
  const uint8_t* k = key.empty() ? kEmpty : key.data();
  if (EVP_MAC_init(c, k, key.size(), params) != 1) {
    EVP_MAC_CTX_free(c);
    throw std::runtime_error("openvpn: HMAC init failed");
  }
  return c;
}

void Run(EVP_MAC_CTX* c, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t size) {
  // A null key keeps the key given at creation and starts a new message.
  bool ok = EVP_MAC_init(c, nullptr, 0, nullptr) == 1;
  for (auto p : parts) ok = ok && (p.empty() || EVP_MAC_update(c, p.data(), p.size()) == 1);
  size_t n = 0;
  ok = ok && EVP_MAC_final(c, out, &n, size) == 1;
  if (!ok || n != size) throw std::runtime_error("openvpn: HMAC failed");
}

}  // namespace

HmacPool::HmacPool(Digest d, std::span<const uint8_t> key) : size_(DigestSize(d)), proto_(NewKeyed(d, key)) {}

HmacPool::~HmacPool() {
  for (auto* c : free_) EVP_MAC_CTX_free(c);
  EVP_MAC_CTX_free(proto_);
}

EVP_MAC_CTX* HmacPool::Take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      EVP_MAC_CTX* c = free_.back();
      free_.pop_back();
      return c;
    }
  }
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(proto_);
  if (!c) throw std::runtime_error("openvpn: out of memory");
  return c;
}

void HmacPool::Give(EVP_MAC_CTX* c) {
  std::lock_guard lk(mu_);
  free_.push_back(c);
}

void HmacPool::Sum(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  EVP_MAC_CTX* c = Take();
  try {
    Run(c, parts, out, size_);
  } catch (...) {
    EVP_MAC_CTX_free(c);
    throw;
  }
  Give(c);
}

void HmacOnce(Digest d, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t* out) {
  EVP_MAC_CTX* c = NewKeyed(d, key);
  try {
    Run(c, parts, out, DigestSize(d));
  } catch (...) {
    EVP_MAC_CTX_free(c);
    throw;
  }
  EVP_MAC_CTX_free(c);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace veltrane::transport::openvpn
