// The Mieru wire format shared by client and server: the key schedule from
// user name, password and time, the XChaCha20-Poly1305 cipher with its
// counting nonce and user hint, the 32-byte segment metadata and the
// SOCKS5-shaped request at the head of every session. The choices the
// protocol's description leaves open are written down in
// docs/architecture.md ("Mieru").
#pragma once

#include "core/common/crypto/cipher.h"
#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::mieru {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
// The user hint: the last four bytes of a nonce sent in the clear.
inline constexpr size_t kHintOffset = 20;
// The largest payload of one stream segment.
inline constexpr size_t kMaxPayload = 16384;
// Keys change every two minutes; a server also tries the neighbouring ones.
inline constexpr int64_t kKeyPeriod = 120;
// A first segment whose time is further than this from ours is refused.
inline constexpr int64_t kMaxClockSkewMinutes = 3;

using Key = std::array<uint8_t, kKeySize>;
using Nonce = std::array<uint8_t, kNonceSize>;

// SHA-256(password || 0x00 || username).
std::array<uint8_t, 32> HashPassword(std::string_view username, std::string_view password);
// The unix time rounded to the nearest multiple of kKeyPeriod.
int64_t KeyTime(int64_t unixSeconds);
// PBKDF2-HMAC-SHA256(hashed password, SHA-256(big-endian 64-bit KeyTime),
// 64 iterations, 32 bytes).
Key DeriveKey(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds);
// The keys a server tries for a client at this time: the period before,
// this one and the one after.
std::array<Key, 3> CandidateKeys(std::span<const uint8_t, 32> hashedPassword, int64_t unixSeconds);
// SHA-256(username || nonce[0:20])[0:4].
std::array<uint8_t, 4> UserHint(std::string_view username, std::span<const uint8_t> nonce);
void SetUserHint(std::string_view username, Nonce& nonce);
bool HintMatches(std::string_view username, const Nonce& nonce);

// One direction of a connection: XChaCha20-Poly1305 under one key with a
// nonce that counts up (big-endian, all 24 bytes) after every operation.
class Cipher {
 public:
  Cipher(const Key& key, const Nonce& nonce);
  const Nonce& CurrentNonce() const { return nonce_; }
  // Starts counting again from n (every datagram brings its own nonce).
  void Reset(const Nonce& n) { nonce_ = n; }
  // out receives pt.size() + 16 bytes; out may be pt.
  void Seal(std::span<const uint8_t> pt, uint8_t* out);
  // out receives ct.size() - 16 bytes; false (nonce unchanged) when the tag
  // does not verify.
  bool Open(std::span<const uint8_t> ct, uint8_t* out);

 private:
  void step();
  std::unique_ptr<crypto::SessionAead> aead_;
  Nonce nonce_;
};

enum class ProtocolType : uint8_t {
  kCloseConnRequest = 0,
  kCloseConnResponse = 1,
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
};
bool IsSessionType(ProtocolType t);
bool IsDataType(ProtocolType t);

// The 32 bytes in front of every segment. Session segments (types 0-5)
// use the fields up to suffix padding; data and ack segments all of them.
struct Metadata {
  ProtocolType type = ProtocolType::kCloseConnRequest;
  uint32_t timestamp = 0;  // unix minutes
  uint32_t sessionID = 0;
  uint32_t seq = 0;
  uint32_t unAckSeq = 0;      // data and ack
  uint16_t windowSize = 0;    // data and ack
  uint8_t fragment = 0;       // data and ack
  uint8_t statusCode = 0;     // session
  uint8_t prefixPadding = 0;  // data and ack
  uint16_t payloadLen = 0;
  uint8_t suffixPadding = 0;

  std::array<uint8_t, kMetadataSize> Encode() const;
  // Refuses an unknown type, a payload above kMaxPayload and bytes that
  // must be zero and are not.
  static Result<Metadata> Decode(std::span<const uint8_t, kMetadataSize> b);
  bool operator==(const Metadata&) const = default;
};

// Where a segment's random choices come from; tests inject fixed ones.
using RandomSource = std::function<void(std::span<uint8_t>)>;

// Appends one sealed segment: metadata, prefix padding, payload (sealed,
// only when not empty), suffix padding. The padding lengths are the
// metadata's; their bytes come from rnd. m.payloadLen is set from payload.
void AppendSegment(std::vector<uint8_t>& out, Cipher& c, Metadata m, std::span<const uint8_t> payload,
                   const RandomSource& rnd);

// A datagram is at most this long.
inline constexpr size_t kDatagramMTU = 1400;
// The largest payload of one datagram (one without padding).
inline constexpr size_t kMaxDatagramPayload = kDatagramMTU - kNonceSize - kSealedMetadataSize - kTagSize;

// One segment as one datagram: its own nonce in the clear, then the
// segment sealed from that nonce on (metadata under the nonce, payload
// under the nonce plus one). The suffix padding is cut to what fits the
// MTU.
void AppendDatagram(std::vector<uint8_t>& out, Cipher& c, const Nonce& nonce, Metadata m,
                    std::span<const uint8_t> payload, const RandomSource& rnd);
// The nonce and metadata of datagram d opened with c (reset to the
// datagram's nonce), or an error: too short, the tag does not verify (the
// key is not the sender's), bad metadata, lengths that do not add up to
// the datagram's.
Result<Metadata> OpenDatagramMetadata(Cipher& c, std::span<const uint8_t> d);
// After OpenDatagramMetadata with the same c: the payload opened in place.
Result<std::span<uint8_t>> OpenDatagramPayload(Cipher& c, const Metadata& m, std::span<uint8_t> d);

// The request at the head of a session: VER 5, CMD, RSV 0, ATYP, address,
// big-endian port, as in SOCKS5.
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUDPAssociate = 3;
struct Request {
  uint8_t command = kCmdConnect;
  std::string fqdn;             // empty when the destination is an IP
  std::vector<uint8_t> ip;      // 4 or 16 bytes, or empty
  uint16_t port = 0;
};
Result<std::vector<uint8_t>> EncodeRequest(const Request& r);
// The request at the front of b and its length; an incomplete or malformed
// one is an error.
Result<std::pair<Request, size_t>> DecodeRequest(std::span<const uint8_t> b);
// VER 5, REP 0, RSV 0, ATYP 1, 0.0.0.0, port 0.
inline constexpr std::array<uint8_t, 10> kSuccessReply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

}  // namespace veltrane::transport::mieru
