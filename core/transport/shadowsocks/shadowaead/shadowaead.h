// The AEAD form of Shadowsocks: a salt per direction, then chunks of a
// sealed 2-byte length and a sealed payload of at most 16383 bytes; one
// datagram is a salt and one sealed payload under the all-zero nonce.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/crypto/cipher.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/packet/wrapper.h"

#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace veltrane::transport::shadowsocks::shadowaead {

enum class Errc {
  zero_chunk = 1,    // "zero chunk"
  packet_too_short,  // "short packet"
  open_failed,       // "cipher: message authentication failed"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::shadowsocks::shadowaead

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::shadowsocks::shadowaead::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::shadowsocks::shadowaead {

inline const std::error_code ErrChunkLengthZero = make_error_code(Errc::zero_chunk);
inline const std::error_code ErrPacketTooShort = make_error_code(Errc::packet_too_short);
inline const std::error_code ErrOpen = make_error_code(Errc::open_failed);

inline constexpr size_t kPayloadSizeMask = 0x3FFF;
inline constexpr size_t kChunkBufferSize = 0x4400;
inline constexpr size_t kPacketBufferSize = 65536;

// "key size error: need <n> bytes".
Error KeySizeError(size_t n);

using AEAD = crypto::SessionAead;

// Turns a salt into the AEAD of one direction.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<std::unique_ptr<AEAD>> Decrypter(std::span<const uint8_t> salt) const = 0;
  virtual Result<std::unique_ptr<AEAD>> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The ciphers of the name table: a subkey per salt by HKDF-SHA1 over the
// master key with the info "ss-subkey".
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk);
Result<CipherPtr> DeoxysII256128(std::span<const uint8_t> psk);
Result<CipherPtr> AEGIS128L(std::span<const uint8_t> psk);
Result<CipherPtr> AEGIS256(std::span<const uint8_t> psk);
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk);
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk);
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk);
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> AEZ384(std::span<const uint8_t> psk);

// Adds one to a little-endian counter.
inline void Increment(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (++b[i] != 0) return;
  }
}

// The chunk writer of one direction.
class Writer {
 public:
  Writer(net::ConnPtr w, std::unique_ptr<AEAD> aead) : w_(std::move(w)), aead_(std::move(aead)) {}
  // Chunks of at most 16383 bytes, one write each; an empty b writes the
  // bare sealed length 0. The count includes a piece whose write failed.
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b);
  // Reads src to its end, a chunk per read (an empty read gives a chunk of
  // length 0 with its sealed empty payload); the end of src is no error.
  asio::awaitable<net::IoResult> ReadFrom(net::Conn& src);

 private:
  size_t seal(uint8_t* chunk, size_t n);  // n payload bytes at chunk + 2 + tag
  net::ConnPtr w_;
  std::unique_ptr<AEAD> aead_;
  uint8_t nonce_[32] = {};
};

// The chunk reader of one direction. It keeps what it has read of a length
// or payload across a cancelled read, so a cancelled read loses nothing.
class Reader {
 public:
  Reader(net::ConnPtr r, std::unique_ptr<AEAD> aead) : r_(std::move(r)), aead_(std::move(aead)) {}
  // The bytes of the next chunk, and of the chunks after it that have come
  // whole and fit; "zero chunk" for a length of 0, after which reading goes
  // on behind it.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b);
  // Whether decrypted bytes wait to be handed out.
  bool Pending() const { return pendLen_ > 0; }
  // Whether it holds bytes a read takes before the connection's next ones.
  bool Holds() const { return pendLen_ > 0 || !in_.IsEmpty() || failed_ || zeroHeld_; }

 private:
  asio::awaitable<std::error_code> fill(size_t n);
  // Waits until in_ holds the next chunk whole, its length opened.
  asio::awaitable<std::error_code> awaitChunk();
  // Opens the length in_ starts with (its 2 + tag bytes there).
  std::error_code openLength();
  // Opens the payload in_ holds whole: into out when it fits there (its
  // length returned), else in place, pending; failed_ on a failure.
  size_t openPayload(std::span<uint8_t> out);
  net::ConnPtr r_;
  std::unique_ptr<AEAD> aead_;
  uint8_t nonce_[32] = {};
  buf::Buffer in_;          // received bytes not yet parsed
  size_t payloadLen_ = 0;   // of the chunk whose length was opened; 0 = none
  size_t pendOff_ = 0, pendLen_ = 0;  // decrypted bytes inside in_'s storage
  bool failed_ = false;     // an open failed: the stream is unusable
  bool zeroHeld_ = false;   // a zero chunk opened behind bytes handed out
};

class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : net::WrapperConn(std::move(c)), cipher_(std::move(cipher)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  asio::awaitable<net::IoResult> ReadFrom(net::Conn& src);
  const CipherPtr& GetCipher() const { return cipher_; }
  bool WaitsReadable() const override;
  asio::awaitable<std::error_code> WaitReadable() override;
  size_t WriteChunk() const override { return kPayloadSizeMask; }
  bool ReadsFramesInBulk() const override { return true; }

 private:
  asio::awaitable<std::error_code> initReader();
  asio::awaitable<std::error_code> initWriter();
  CipherPtr cipher_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
  std::vector<uint8_t> salt_;  // the peer's salt as far as it has come
};

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher);

// A datagram in dst: salt, then the sealed payload. "short buffer" when it
// does not fit.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c);
// The plaintext of pkt, opened into dst (which may start at pkt + salt).
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& c);

class PacketConn final : public net::packet::WrapperPacketConn {
 public:
  PacketConn(net::PacketConnPtr c, CipherPtr cipher) : WrapperPacketConn(std::move(c)), cipher_(std::move(cipher)) {}
  // A datagram that fails to open is dropped with its error; the connection
  // stays usable.
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<net::Datagram> WaitReadFrom() override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;

 private:
  CipherPtr cipher_;
};

net::PacketConnPtr NewPacketConn(net::PacketConnPtr c, CipherPtr cipher);

}  // namespace veltrane::transport::shadowsocks::shadowaead
