// Shadowsocks ciphers by name: the AEAD and stream tables with their
// aliases, the pass-through "dummy", and the password-to-key derivation.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::shadowsocks::core {

// "cipher not supported".
extern const Error ErrCipherUnsupported;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr c) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<uint8_t> key) : cipher(std::move(c)), Key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  shadowaead::CipherPtr cipher;
  std::vector<uint8_t> Key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<uint8_t> key) : cipher(std::move(c)), Key(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  size_t IVSize() const { return cipher->IVSize(); }
  shadowstream::CipherPtr cipher;
  std::vector<uint8_t> Key;
};

// Connections pass through unchanged.
class DummyCipher final : public Cipher {
 public:
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override { return c; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// name in any letter case; an empty key is derived from password.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen);

}  // namespace veltrane::transport::shadowsocks::core
