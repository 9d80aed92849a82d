#include "core/transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace veltrane::transport::shadowsocks::core {
namespace {

template <typename C>
struct Entry {
  size_t KeySize;
  Result<C> (*New)(std::span<const uint8_t>);
};

const std::map<std::string, Entry<shadowaead::CipherPtr>, std::less<>>& AeadList() {
  static const std::map<std::string, Entry<shadowaead::CipherPtr>, std::less<>> m = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
  };
  return m;
}

const std::map<std::string, Entry<shadowstream::CipherPtr>, std::less<>>& StreamList() {
  static const std::map<std::string, Entry<shadowstream::CipherPtr>, std::less<>> m = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},         {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},     {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},     {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},     {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}}, {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return m;
}

const std::map<std::string, std::string, std::less<>>& Aliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return m;
}

}  // namespace

const Error ErrCipherUnsupported = Error::New("cipher not supported");

net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr c) const { return shadowaead::NewPacketConn(std::move(c), cipher); }
net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const { return shadowaead::NewConn(std::move(c), cipher); }
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr c) const {
  return shadowstream::NewPacketConn(std::move(c), cipher);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const { return shadowstream::NewConn(std::move(c), cipher); }

std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen) { return crypto::BytesToKeyMD5(password, keyLen); }

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
  if (n == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  if (auto a = Aliases().find(n); a != Aliases().end()) n = a->second;
  std::vector<uint8_t> k(key.begin(), key.end());
  if (auto e = AeadList().find(n); e != AeadList().end()) {
    if (k.empty()) k = Kdf(password, e->second.KeySize);
    if (k.size() != e->second.KeySize) return shadowaead::KeySizeError(e->second.KeySize);
    auto c = e->second.New(k);
    if (!c) return c.error();
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*c), std::move(k)));
  }
  if (auto e = StreamList().find(n); e != StreamList().end()) {
    if (k.empty()) k = Kdf(password, e->second.KeySize);
    if (k.size() != e->second.KeySize) return shadowstream::KeySizeError(e->second.KeySize);
    auto c = e->second.New(k);
    if (!c) return c.error();
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*c), std::move(k)));
  }
  return ErrCipherUnsupported;
}

}  // namespace veltrane::transport::shadowsocks::core
