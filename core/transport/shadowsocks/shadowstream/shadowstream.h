// The stream-cipher form of Shadowsocks: an IV per direction, then the
// bytes XORed with the keystream; no framing and no authentication. One
// datagram is a fresh IV and its bytes.
#pragma once

#include "core/common/crypto/cipher.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/packet/wrapper.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

#include <memory>
#include <span>
#include <vector>

namespace veltrane::transport::shadowsocks::shadowstream {

using shadowaead::ErrPacketTooShort;
using shadowaead::KeySizeError;
using Stream = crypto::Keystream;

// One write's worth: a send per 2048 bytes cost more in syscalls than the
// cipher did; 16 KiB matches a TLS record below.
inline constexpr size_t kBufferSize = 16384;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual std::unique_ptr<Stream> Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual std::unique_ptr<Stream> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);

class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : net::WrapperConn(std::move(c)), cipher_(std::move(cipher)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Pieces of at most kBufferSize bytes, one write each; the IV in front of the first.
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // This side's IV, drawn once; nothing is written.
  Result<std::vector<uint8_t>> ObtainWriteIV();
  // The peer's IV, read once.
  asio::awaitable<Result<std::vector<uint8_t>>> ObtainReadIV();

 private:
  CipherPtr cipher_;
  std::unique_ptr<Stream> r_, w_;
  std::vector<uint8_t> readIV_;  // as far as it has come
  bool readIVDone_ = false;
  std::vector<uint8_t> writeIV_;
  std::vector<uint8_t> buf_;  // kBufferSize once the first write comes
};

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher);

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c);
// The bytes behind the IV, decrypted where they lie.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c);

class PacketConn final : public net::packet::WrapperPacketConn {
 public:
  PacketConn(net::PacketConnPtr c, CipherPtr cipher) : WrapperPacketConn(std::move(c)), cipher_(std::move(cipher)) {}
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<net::Datagram> WaitReadFrom() override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;

 private:
  CipherPtr cipher_;
};

net::PacketConnPtr NewPacketConn(net::PacketConnPtr c, CipherPtr cipher);

}  // namespace veltrane::transport::shadowsocks::shadowstream
