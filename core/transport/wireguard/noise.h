// WireGuard's handshake (Noise IKpsk2 on X25519, ChaCha20-Poly1305 and
// BLAKE2s), its MAC1/MAC2 and cookie replies, and the message layouts.
// The functions take every random input (ephemeral keys, timestamps,
// indices, nonces) from the caller, so fixed inputs give fixed messages.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace veltrane::transport::wireguard {

using Key = std::array<uint8_t, 32>;
using Tai64n = std::array<uint8_t, 12>;
using Mac16 = std::array<uint8_t, 16>;

inline constexpr uint32_t kMessageInitiation = 1;
inline constexpr uint32_t kMessageResponse = 2;
inline constexpr uint32_t kMessageCookieReply = 3;
inline constexpr uint32_t kMessageTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keep-alive

// BLAKE2s-256 of the parts joined.
Key Hash(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> in);
// HMAC over BLAKE2s-256.
Key Hmac(std::span<const uint8_t, 32> key, std::initializer_list<std::span<const uint8_t>> parts);
// The protocol's KDF_n(key, input) for n = outs.size() (1 to 3).
void Kdf(std::span<const uint8_t, 32> key, std::span<const uint8_t> input, std::initializer_list<Key*> outs);

// The TAI64N label of t.
Tai64n Timestamp(std::chrono::system_clock::time_point t);

// The AEAD nonce of a message counter: 4 zero bytes, the counter little-endian.
std::array<uint8_t, 12> CounterNonce(uint64_t counter);

uint32_t LoadLE32(const uint8_t* p);
void StoreLE32(uint8_t* p, uint32_t v);
uint64_t LoadLE64(const uint8_t* p);
void StoreLE64(uint8_t* p, uint64_t v);

// Our side's keys and what is derived from them once.
struct StaticIdentity {
  Key priv{}, pub{};
  Key mac1Key{};    // HASH("mac1----" || pub): checks MAC1 of what we receive
  Key cookieKey{};  // HASH("cookie--" || pub): seals our cookie replies
  bool set = false;
  void SetPrivate(const Key& k);
};

// A peer's keys and what is derived from them.
struct PeerKeys {
  Key remoteStatic{};
  Key psk{};
  Key mac1Key{};    // of the peer: MAC1 of what we send it
  Key cookieKey{};  // of the peer: opens its cookie replies
  std::optional<Key> staticStatic;  // DH(our static, its static); unset for a small-order key
  void Set(const StaticIdentity& self, const Key& remote);
};

// The handshake's running state of one peer.
struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  State state = State::kZeroed;
  Key chain{}, hash{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0, remoteIndex = 0;
  Tai64n lastTimestamp{};  // the newest initiation taken from this peer
  void Clear();
};

// Initiator: fills msg[0..115] (type, index, ephemeral, static, timestamp);
// the MACs follow through WriteMacs. Fails on a small-order peer key.
Error CreateInitiation(const StaticIdentity& self, const PeerKeys& peer, Handshake& hs, const Key& ephemeral,
                       const Tai64n& ts, uint32_t localIndex, std::span<uint8_t, kInitiationSize> msg);

// Responder, first half: opens an initiation (MACs already checked). Gives
// the initiator's static key and timestamp, and the state to carry on with
// once the peer is found.
struct ConsumedInitiation {
  Key remoteStatic{};
  Tai64n timestamp{};
  Key chain{}, hash{}, remoteEphemeral{};
  uint32_t remoteIndex = 0;
};
Result<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& self, std::span<const uint8_t, kInitiationSize> msg);
// The peer's handshake takes a consumed initiation, ready for
// CreateResponse; refused unless its timestamp is newer than the last one
// taken from the peer (a replayed initiation).
Error AcceptInitiation(Handshake& hs, const ConsumedInitiation& c);

// Responder: fills msg[0..59]; the MACs follow through WriteMacs.
Error CreateResponse(const PeerKeys& peer, Handshake& hs, const Key& ephemeral, uint32_t localIndex,
                     std::span<uint8_t, kResponseSize> msg);

// Initiator: opens the response to the initiation hs holds.
Error ConsumeResponse(const StaticIdentity& self, const PeerKeys& peer, Handshake& hs,
                      std::span<const uint8_t, kResponseSize> msg);

// The transport keys of a finished handshake (send, receive), from the
// initiator's side or the responder's; hs is cleared.
std::pair<Key, Key> DeriveTransportKeys(Handshake& hs, bool initiator);

// MAC1 (with the receiver's mac1 key) and MAC2 (with cookie, else zeros)
// into the last 32 bytes of msg; returns MAC1.
Mac16 WriteMacs(std::span<uint8_t> msg, const Key& receiverMac1Key, const std::optional<Mac16>& cookie);
bool CheckMac1(std::span<const uint8_t> msg, const Key& ownMac1Key);
bool CheckMac2(std::span<const uint8_t> msg, const Mac16& cookie);

// The cookie of a source address under a secret.
Mac16 CookieFor(const Key& secret, std::span<const uint8_t> source);
// A cookie reply to a message whose MAC1 was mac1, for the sender's index.
void CreateCookieReply(const Key& ownCookieKey, uint32_t receiverIndex, std::span<const uint8_t, 24> nonce,
                       const Mac16& cookie, const Mac16& mac1, std::span<uint8_t, kCookieReplySize> out);
// Opens a cookie reply to the message whose MAC1 was mac1.
std::optional<Mac16> ConsumeCookieReply(const Key& peerCookieKey, const Mac16& mac1,
                                        std::span<const uint8_t, kCookieReplySize> reply);

}  // namespace veltrane::transport::wireguard
