// What the ShadowTLS client and server share: whole TLS records, the
// inspections of ClientHello and ServerHello bytes, the MACs and masks of
// versions 2 and 3, and the connections that carry data after the
// handshake. Everything here is wire format and must stay byte-exact.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/sync.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

struct evp_mac_ctx_st;

namespace veltrane::transport::shadowtls {

using Bytes = std::vector<uint8_t>;

enum class Errc {
  hmac_mismatch = 1,     // "shadow-tls v3: HMAC mismatch, possible data corruption"
  verify_failed,         // "shadow-tls: application data verification failed"
  remote_alert,          // "shadow-tls: remote alert: use of closed network connection"
  unexpected_type_base = 0x100,  // + the type: "shadow-tls: unexpected TLS record type: <type>"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;
std::error_code UnexpectedRecordType(uint8_t type);

}  // namespace veltrane::transport::shadowtls

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::shadowtls::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::shadowtls {

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kTagLen = 4;
inline constexpr size_t kTaggedHeaderLen = kHeaderLen + kTagLen;
inline constexpr size_t kHashLen = 8;
inline constexpr size_t kMaxPiece = 16384;

// "shadow-tls: unknown protocol version: <n>" outside 1 to 3.
Error checkVersion(int version);

// HMAC-SHA1 fed in pieces; Sum takes the digest without ending it.
class Mac {
 public:
  explicit Mac(std::span<const uint8_t> key);
  explicit Mac(const std::string& key);
  Mac(const Mac& o);
  Mac& operator=(const Mac& o);
  ~Mac();
  void Update(std::span<const uint8_t> b);
  void Update(uint8_t b) { Update(std::span<const uint8_t>(&b, 1)); }
  std::array<uint8_t, 20> Sum() const;
  // Back to the keyed empty state.
  void Reset();

 private:
  evp_mac_ctx_st* keyed_ = nullptr;
  evp_mac_ctx_st* ctx_ = nullptr;
};

// Resets mac and feeds it the server random and the label byte.
void hmacReset(Mac& mac, std::span<const uint8_t> server_random, uint8_t label);
// SHA-256 of the password and the server random: the version 3 mask.
std::array<uint8_t, 32> kdf(const std::string& password, std::span<const uint8_t> server_random);
// XORs b with key, byte i with key[i mod 32].
void xorMask(std::span<uint8_t> b, const std::array<uint8_t, 32>& key);
// The session-id tag of a ClientHello message h (no record header) whose
// 32-byte session id sits at h[39..71): HMAC-SHA1 over h[0..39), the
// session id with its last 4 bytes zero, h[71..).
std::array<uint8_t, 4> sessionIDTag(const std::string& password, std::span<const uint8_t> h,
                                    std::span<const uint8_t> session_id);

// One whole record, header and payload: eof before the first byte,
// unexpected_eof inside, else the reader's error.
asio::awaitable<Result<Bytes>> readFrame(net::Conn& c);
bool isServerHelloSupportTLS13(std::span<const uint8_t> record);
// Whether a version 3 data record carries mac's tag; with chain set the
// tag is fed into mac too (before the comparison).
bool verifyApplicationData(std::span<const uint8_t> record, Mac& mac, bool chain);
// One alert-looking record of 31 bytes; failures are ignored.
asio::awaitable<void> sendAlert(net::Conn& c);
// The server random of a ServerHello record, when it is one.
std::optional<std::array<uint8_t, 32>> serverRandom(std::span<const uint8_t> record);

// Reads feed every byte into the MAC (the version 2 client's handshake).
class HashReadConn final : public net::WrapperConn {
 public:
  HashReadConn(net::ConnPtr c, Mac mac) : WrapperConnT(std::move(c)), mac_(std::move(mac)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  std::array<uint8_t, kHashLen> HashCode() const;

 private:
  Mac mac_;
};

// Writes feed every byte into the MAC (the version 2 server's relay), and
// the code before the latest write is kept.
class HashWriteConn final : public net::WrapperConn {
 public:
  HashWriteConn(net::ConnPtr c, Mac mac) : WrapperConnT(std::move(c)), hmac_(std::move(mac)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  struct Sums {
    std::optional<std::array<uint8_t, kHashLen>> current;
    Bytes last;
    bool hasContent = false;
  };
  Sums sums() const;
  void Fallback();

 private:
  mutable std::mutex mu_;
  std::optional<Mac> hmac_;
  bool hasContent_ = false;
  Bytes lastSum_;
};

// Version 2 data records.
class ShadowConn : public net::WrapperConn {
 public:
  using WrapperConnT::WrapperConnT;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }

 private:
  size_t readRemaining_ = 0;
  std::array<uint8_t, kHeaderLen> readHeader_{};
  size_t readHeaderOffset_ = 0;
  net::AsyncMutex writeMu_;
  Bytes out_;
};

// The version 2 client: the hash code of the handshake goes in front of
// the first write.
class ClientConn final : public ShadowConn {
 public:
  ClientConn(net::ConnPtr c, std::shared_ptr<HashReadConn> hash) : ShadowConn(std::move(c)), hashConn_(std::move(hash)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;

 private:
  net::AsyncMutex mu_;
  std::shared_ptr<HashReadConn> hashConn_;
};

// Version 3 data records, each tagged from a running MAC chain. On the
// client the handshake server's late records (masked by the server's
// relay, tagged from the random MAC) are dropped until the first other one.
class VerifiedConn final : public net::WrapperConn {
 public:
  VerifiedConn(net::ConnPtr c, Mac add, Mac verify, std::optional<Mac> ignore)
      : WrapperConnT(std::move(c)), hmacAdd_(std::move(add)), hmacVerify_(std::move(verify)), hmacIgnore_(std::move(ignore)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  // One whole record; a read that fails part-way keeps what it read.
  asio::awaitable<Result<std::span<const uint8_t>>> readRecord();

 private:
  net::AsyncMutex writeMu_;
  Mac hmacAdd_;
  Mac hmacVerify_;
  std::optional<Mac> hmacIgnore_;
  Bytes pending_;
  size_t pendingOff_ = 0;
  Bytes readBuffer_;
  size_t readOffset_ = 0;
  bool recordDone_ = false;
  Bytes out_;
};

// The version 3 handshake phase: one whole record per read; the handshake
// server's encrypted records, masked and tagged by our server, are checked
// and unmasked; the first ServerHello gives the server random.
class StreamWrapper final : public net::WrapperConn {
 public:
  StreamWrapper(net::ConnPtr c, std::string password) : WrapperConnT(std::move(c)), password_(std::move(password)) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

  bool authorized() const { return authorized_; }
  bool isTLS13() const { return isTLS13_; }
  const std::array<uint8_t, 32>& serverRandomBytes() const { return serverRandom_; }
  std::optional<Mac> takeReadHMAC() { return std::move(readHMAC_); }

 private:
  std::string password_;
  Bytes pending_;
  size_t pendingOff_ = 0;
  std::array<uint8_t, 32> serverRandom_{};
  std::optional<Mac> readHMAC_;
  std::array<uint8_t, 32> readHMACKey_{};
  bool isTLS13_ = false;
  bool authorized_ = false;
};


}  // namespace veltrane::transport::shadowtls
