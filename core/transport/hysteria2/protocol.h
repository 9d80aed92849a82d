// Hysteria 2 wire pieces: the proxy-stream request and response that open a
// TCP stream on a QUIC bidirectional stream, the UDP message carried in QUIC
// datagrams with its fragmentation and reassembly, and the Salamander packet
// obfuscator. Integers in the stream frames are QUIC varints (RFC 9000 16).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::hysteria2 {

// The frame type that starts a proxy stream; HTTP/3 never uses it.
inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;

// The authentication exchange: POST https://hysteria/auth, answered 233.
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kHeaderAuth = "Hysteria-Auth";
inline constexpr std::string_view kHeaderUDP = "Hysteria-UDP";
inline constexpr std::string_view kHeaderCCRX = "Hysteria-CC-RX";
inline constexpr std::string_view kHeaderPadding = "Hysteria-Padding";

// Bounds of what a reader accepts; longer fields are refused, so a peer
// cannot make us allocate at will.
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// Random padding lengths in [lo, hi) for each message.
struct PaddingRange {
  size_t lo, hi;
};
inline constexpr PaddingRange kAuthRequestPadding{256, 2048};
inline constexpr PaddingRange kAuthResponsePadding{256, 2048};
inline constexpr PaddingRange kTCPRequestPadding{64, 512};
inline constexpr PaddingRange kTCPResponsePadding{128, 1024};

// A rate header's decimal value; nothing for anything else.
std::optional<uint64_t> ParseUint(std::string_view s);

// A padding text of random length in r, of characters safe in a header.
std::string RandomPadding(PaddingRange r);

// The request after the frame type: varint address length, the address
// ("host:port"), varint padding length, padding.
std::vector<uint8_t> AppendTCPRequest(std::vector<uint8_t> out, std::string_view address, std::string_view padding);
// The whole request as the client writes it, frame type first.
std::vector<uint8_t> EncodeTCPRequest(std::string_view address, std::string_view padding);
// Reads a request whose frame type was already consumed; returns the address.
asio::awaitable<Result<std::string>> ReadTCPRequest(net::Conn& c);

// The response: status byte (0 ok, 1 error), varint message length, the
// message, varint padding length, padding.
inline constexpr uint8_t kTCPResponseOK = 0x00;
inline constexpr uint8_t kTCPResponseError = 0x01;
std::vector<uint8_t> EncodeTCPResponse(bool ok, std::string_view message, std::string_view padding);
struct TCPResponse {
  bool ok = false;
  std::string message;
};
asio::awaitable<Result<TCPResponse>> ReadTCPResponse(net::Conn& c);

// One UDP message: session ID (u32), packet ID (u16), fragment ID and count
// (u8 each), varint address length, the address, then the data, all
// big-endian.
struct UDPMessage {
  uint32_t sessionID = 0;
  uint16_t packetID = 0;
  uint8_t fragID = 0;
  uint8_t fragCount = 1;
  std::string address;
  std::vector<uint8_t> data;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + data.size(); }
  void AppendTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Encode() const;
};
// A datagram as a message; the error names what is wrong with it.
Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b);

// Splits m into messages of at most maxSize bytes each, numbered with m's
// packet ID; one that fits is returned alone with count 1. Fails with the
// QUIC layer's datagram_too_large when the header leaves no room for data
// or more than 255 fragments would be needed.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize);

// Reassembles fragments of one packet at a time: a fragment of another
// packet ID drops what was gathered. Whole messages pass through.
class Defragger {
 public:
  // The reassembled message once its last fragment arrived.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packetID_ = 0;
  size_t count_ = 0;  // fragments gathered of packetID_
  size_t size_ = 0;   // their data bytes
  std::vector<std::optional<UDPMessage>> frags_;
};

// Salamander: each packet is an 8-byte random salt followed by the payload
// XORed with BLAKE2b-256(password || salt), the 32-byte key repeated.
class Salamander {
 public:
  static constexpr size_t kSaltLen = 8;
  static constexpr size_t kKeyLen = 32;
  // An empty password is refused by the caller.
  explicit Salamander(std::string password) : psk_(std::move(password)) {}

  // Writes salt and obfuscated payload into out (in.size() + kSaltLen
  // bytes); returns the bytes written, 0 when out is too small.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  // With a given salt (tests).
  size_t ObfuscateWithSalt(std::span<const uint8_t> in, std::span<uint8_t> out,
                           std::span<const uint8_t, kSaltLen> salt) const;
  // The payload of a packet into out, which may be in itself (the bytes
  // move down); 0 when the packet holds no more than the salt or out is too
  // small.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  // XORs data in place with the key of salt.
  void Apply(std::span<const uint8_t, kSaltLen> salt, std::span<uint8_t> data) const;

 private:
  std::array<uint8_t, kKeyLen> key(std::span<const uint8_t> salt) const;
  std::string psk_;
};

}  // namespace veltrane::transport::hysteria2
