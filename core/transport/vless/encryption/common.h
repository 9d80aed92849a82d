// The record layer of VLESS encryption ("mlkem768x25519plus") shared by both
// handshakes: the derived ciphers, the 5-byte record header, the padding
// plans, the protected stream (CommonConn) and the header mask of XOR mode
// "random" (XorConn).
//
// Record, each direction: 17 03 03 | u16 ciphertext length | ciphertext,
// the header being the additional data; at most 8192 plaintext bytes per
// record, lengths 17 to 17000 accepted. Every cipher is
// AEAD(BLAKE3-derive-key(context, key material)) with a 12-byte big-endian
// counter nonce that is incremented before use; the record sealed under the
// wrapped (all-zero) nonce is the context of the next cipher.
#pragma once

#include "core/common/crypto/aead.h"
#include "core/common/crypto/cipher.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::vless::encryption {

// Failures the connections report from their reads and writes.
enum class Errc {
  invalid_header = 1,    // "invalid header"
  new_handshake_needed,  // "new handshake needed"
  auth_failed,           // "cipher: message authentication failed"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::vless::encryption

namespace std {
template <>
struct is_error_code_enum<veltrane::vless::encryption::Errc> : true_type {};
}  // namespace std

namespace veltrane::vless::encryption {

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxPlain = 8192;
inline constexpr size_t kMaxRecordWrite = kHeaderSize + kMaxPlain + crypto::kAeadTagSize;  // 8213
inline constexpr size_t kMinRecord = 17;
inline constexpr size_t kMaxRecord = 17000;

using Nonce = std::array<uint8_t, crypto::kAeadNonceSize>;

// True when the processor has AES-GCM in hardware; clients pick AES-256-GCM
// then, ChaCha20-Poly1305 otherwise.
bool AESHardware();

// Seams for the vectors: the cryptographic random bytes (client and server
// randoms, fresh private keys and encapsulation messages, tickets, noise)
// and the clock. randBetween keeps its own source.
struct Hooks {
  std::function<void(std::span<uint8_t>)> rand;
  std::function<std::chrono::system_clock::time_point()> now;
};
void SetHooksForTest(Hooks h);
void Rand(std::span<uint8_t> b);
std::chrono::system_clock::time_point Now();

// a when a == b, else uniform in [min(a, b), max(a, b)).
int64_t RandBetween(int64_t a, int64_t b);

// A record cipher: the key is 32 bytes of BLAKE3 in derive-key mode with
// the context bytes as context and the key bytes as material.
class Aead {
 public:
  Aead(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);

  // out gets pt.size() + 16 bytes (it may be pt). With no explicit nonce the
  // counter moves first and is the nonce.
  void Seal(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> pt, std::span<const uint8_t> aad = {});
  bool Open(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> ct, std::span<const uint8_t> aad = {});
  bool AtAllOnes() const;
  const Nonce& Counter() const { return nonce_; }
  void SetCounterForTest(const Nonce& n) { nonce_ = n; }
  bool UsesAES() const { return aead_.kind() == crypto::AeadKind::kAES256GCM; }

 private:
  void Next();
  crypto::Aead aead_;
  Nonce nonce_{};
};

inline const Nonce kAllOnes = [] {
  Nonce n;
  n.fill(0xff);
  return n;
}();

// AES-256-CTR keyed by BLAKE3-derive-key("VLESS", key) from the 16-byte
// initial counter block.
std::unique_ptr<crypto::Keystream> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv);

// The record length, and an error wrapping "invalid header" unless the bytes
// begin 17 03 03 and the length is 17 to 17000. The length is the header's
// field whenever the first three bytes match, else 0.
std::pair<size_t, Error> DecodeHeader(std::span<const uint8_t, kHeaderSize> h);

// Padding plans: groups "p-a-b" joined by "."; even positions are lengths in
// bytes, odd ones gaps in milliseconds.
struct PaddingGroup {
  int64_t p = 0, a = 0, b = 0;
};
struct PaddingPlan {
  std::vector<PaddingGroup> lens;
  std::vector<PaddingGroup> gaps;
};
Result<PaddingPlan> ParsePadding(std::string_view text);

struct DrawnPadding {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
// With no length groups the built-in plan applies (its gaps too).
DrawnPadding CreatPadding(const PaddingPlan& plan);

// Sends msg by the drawn plan: its first length grows by `front` (the bytes
// before the padding block), each length goes in one write and each gap is
// a timer on the connection's executor.
asio::awaitable<Error> SendByPlan(net::Conn& c, std::span<const uint8_t> msg, const DrawnPadding& d, size_t front);

class ClientInstance;
class CommonConn;
using CommonConnPtr = std::shared_ptr<CommonConn>;

// The header mask of XOR mode "random": only the 5 header bytes of each
// record are XORed with the keystreams; skips let handshake bytes pass.
class XorConn final : public net::WrapperConn {
 public:
  XorConn(net::ConnPtr c, std::unique_ptr<crypto::Keystream> ctr, std::unique_ptr<crypto::Keystream> peerCTR,
          size_t outSkip, size_t inSkip);

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // Masks b in place and writes it (no copy).
  asio::awaitable<net::IoResult> WriteInPlace(std::span<uint8_t> b);
  void SetPeerCTR(std::unique_ptr<crypto::Keystream> k) { peerCTR_ = std::move(k); }

  // Walks b as one more stretch of a direction's stream.
  static void Mask(std::span<uint8_t> b, size_t& skip, std::array<uint8_t, 5>& hdr, size_t& hdrLen,
                   crypto::Keystream* ks, bool incoming);

 private:
  std::unique_ptr<crypto::Keystream> ctr_, peerCTR_;
  size_t outSkip_, inSkip_;
  std::array<uint8_t, 5> outHeader_{}, inHeader_{};
  size_t outLen_ = 0, inLen_ = 0;
  std::vector<uint8_t> scratch_;
};

// The protected stream handed to VLESS after a handshake. One task reads
// and one writes; each owns its half.
class CommonConn final : public net::WrapperConn {
 public:
  CommonConn(net::ConnPtr c, bool useAES) : net::WrapperConn(std::move(c)), useAES_(useAES) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

  // The full text of the last read failure ("invalid header: [23 3 3 0 16]").
  const Error& ReadError() const { return readErr_; }
  // Plaintext of the last record not yet handed out (for the Vision flow).
  std::span<const uint8_t> Input() const { return {input_.data() + inputAt_, input_.size() - inputAt_}; }
  void ConsumeInput(size_t n) { inputAt_ += n; }
  // Bytes read from the inner connection and not yet opened (none while
  // reads are exact).
  std::span<const uint8_t> RawInput() const { return {ahead_.get() + aheadAt_, aheadEnd_ - aheadAt_}; }
  // From now on the inner connection is read record by record, never
  // ahead (the Vision flow reads it raw after its switch).
  void SetExactReads() { exact_ = true; }
  const net::ConnPtr& Inner() const { return conn_; }
  bool UseAES() const { return useAES_; }

  // A connection keyed without a handshake (tests and fuzzers): the 16-byte
  // contexts key the ciphers and, in mode "random", start the masks.
  static CommonConnPtr NewForTest(net::ConnPtr c, bool useAES, std::span<const uint8_t> unitedKey,
                                  std::span<const uint8_t, 16> sendContext, std::span<const uint8_t, 16> recvContext,
                                  bool xorRandom);
  Aead* SendCipherForTest() { return aead_.get(); }
  Aead* RecvCipherForTest() { return peerAead_.get(); }

 private:
  friend class ClientInstance;
  friend class ServerInstance;
  asio::awaitable<std::error_code> ReadFullInner(std::span<uint8_t> b, bool exact = false);
  // n read-ahead bytes in place, taken, or an empty span when fewer are
  // there.
  std::span<uint8_t> TakeAhead(size_t n);

  bool useAES_;
  std::shared_ptr<ClientInstance> client_;  // a 0-RTT client until the first header
  std::vector<uint8_t> unitedKey_;
  std::vector<uint8_t> preWrite_;
  std::unique_ptr<Aead> aead_;
  std::unique_ptr<Aead> peerAead_;
  std::vector<uint8_t> peerPadding_;
  bool hasPeerPadding_ = false;
  std::shared_ptr<XorConn> xor_;  // conn_ itself in mode "random"
  std::vector<uint8_t> rawInput_;
  // Read-ahead: one inner read brings several records (a syscall per
  // header and per body cost more than their decryption).
  static constexpr size_t kReadAhead = 65536;
  std::unique_ptr<uint8_t[]> ahead_;
  size_t aheadAt_ = 0, aheadEnd_ = 0;
  bool exact_ = false;
  std::vector<uint8_t> input_;
  size_t inputAt_ = 0;
  Error readErr_;
};

}  // namespace veltrane::vless::encryption
