// The Restls wire format: the key of a password, the session-id tag of a
// ClientHello, the per-connection record keys and the tagged records.
// Everything here is byte-exact; docs/architecture.md ("Restls") has it.
#pragma once

#include "core/common/errors/error.h"
#include "core/transport/restls/restls.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrane::transport::restls {

enum class Errc {
  auth_failed = 1,  // "restls: record authentication failed"
};
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc e) noexcept;

}  // namespace veltrane::transport::restls

namespace std {
template <>
struct is_error_code_enum<veltrane::transport::restls::Errc> : true_type {};
}  // namespace std

namespace veltrane::transport::restls::wire {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

inline constexpr size_t kRecordHeader = 5;  // TLS record header
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kOverhead = kTagLen + 4;  // tag, masked length, command, argument
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kMaxData = kMaxPayload - kOverhead;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr uint8_t kHandshake = 22;
// Record commands.
inline constexpr uint8_t kData = 0;
inline constexpr uint8_t kAnswer = 1;  // argument: how many records the peer sends back

// SHA-256 of the password.
Key PasswordKey(std::string_view password);
// HMAC-SHA256(key, "restls-hello" || the hello with session-id bytes 16 to
// 32 zeroed), first 16 bytes; hello is the ClientHello message (type and
// length included) with its 32-byte session id at [39, 71).
std::array<uint8_t, kTagLen> HelloTag(const Key& key, std::span<const uint8_t> hello);
// Fills the session id: 16 random bytes, then the tag.
Error SealHello(const Key& key, std::span<uint8_t> hello);
// Whether a whole ClientHello record carries key's tag.
bool HelloAuthenticated(const Key& key, std::span<const uint8_t> record);
// The client random of a ClientHello record or message (offset from the message start).
std::optional<std::array<uint8_t, 32>> HelloRandom(std::span<const uint8_t> message);
// The server random of a ServerHello record, when it is one and not a
// HelloRetryRequest.
std::optional<std::array<uint8_t, 32>> ServerRandom(std::span<const uint8_t> record);

// Finds the server random in the bytes a client reads during its
// handshake, fed as they arrive (records may come in any pieces).
class ServerHelloScanner {
 public:
  void Feed(std::span<const uint8_t> b);
  const std::optional<std::array<uint8_t, 32>>& Random() const { return random_; }

 private:
  Bytes held_;
  std::optional<std::array<uint8_t, 32>> random_;
};

// base = HMAC-SHA256(key, "restls-keys" || client random || server random);
// c2s = HMAC-SHA256(base, "c2s"), s2c = HMAC-SHA256(base, "s2c").
Keys DeriveKeys(const Key& key, std::span<const uint8_t, 32> client_random, std::span<const uint8_t, 32> server_random);

// Appends one application-data record: tag || masked (length, command,
// argument) || data || padding. The mask is SHA-256(k || seq)[0..4); the
// tag HMAC-SHA256(k, seq || masked header || data || padding)[0..16); seq
// is 8 bytes big-endian, counting this direction's records from 0.
void Seal(const Key& k, uint64_t seq, uint8_t cmd, uint8_t arg, std::span<const uint8_t> data, size_t padding,
          Bytes& out);
struct Opened {
  uint8_t cmd = 0;
  uint8_t arg = 0;
  size_t offset = 0;  // of the data within the record
  size_t length = 0;
};
// Checks a whole record and reads its header; its tag bytes are reused
// when it checks, left as they were when not.
std::optional<Opened> Open(const Key& k, uint64_t seq, std::span<uint8_t> record);

}  // namespace veltrane::transport::restls::wire
