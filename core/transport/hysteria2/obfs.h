// Packet obfuscation under a Hysteria 2 QUIC connection: Salamander and
// Gecko as datagram-socket wrappers. Every datagram written is obfuscated,
// every one read is de-obfuscated; one that does not decode is dropped.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/packet.h"
#include "core/transport/hysteria2/protocol.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::hysteria2 {

// "missing obfs password" for an empty password is the caller's check.
net::PacketConnPtr NewSalamanderPacketConn(net::PacketConnPtr pc, std::string password);

// Gecko: Salamander's keying, with every datagram padded to a random size
// in [min, max] and packets that do not fit split into fragments. A
// datagram is
//   salt (8) || XOR(BLAKE2b-256(password || salt) repeated, body)
//   body = packet id (u16) | fragment index (u8) | fragment count (u8) |
//          data length (u16) | data | random padding
// all big-endian. A packet of n bytes goes whole when 14 + n <= max, else
// in ceil(n / (max - 14)) fragments of max - 14 bytes (the last one
// shorter); each datagram's size is drawn from [max(min, 14 + data), max].
struct GeckoOptions {
  std::string password;
  int minPacketSize = 0;  // 0: 512
  int maxPacketSize = 0;  // 0: 1200
};
inline constexpr int kGeckoDefaultMin = 512;
inline constexpr int kGeckoDefaultMax = 1200;
inline constexpr int kGeckoLimit = 2048;

// The sizes with their defaults, or "gecko: invalid packet size range"
// (negative minimum, maximum below the minimum or above 2048, or a
// maximum that leaves no room for data).
Result<GeckoOptions> CheckGecko(GeckoOptions o);

class Gecko {
 public:
  static constexpr size_t kHeaderLen = Salamander::kSaltLen + 6;

  // o as CheckGecko returned it.
  explicit Gecko(const GeckoOptions& o);

  size_t Min() const { return min_; }
  size_t Max() const { return max_; }
  // The data bytes one datagram carries at most.
  size_t Room() const { return max_ - kHeaderLen; }

  // One datagram into out: the header, data, then padding (whose length
  // sets the size) under salt. Returns the size, 0 when out is too small.
  size_t SealWith(std::span<uint8_t> out, std::span<const uint8_t, Salamander::kSaltLen> salt, uint16_t packetID,
                  uint8_t index, uint8_t count, std::span<const uint8_t> data,
                  std::span<const uint8_t> padding) const;

  struct Fragment {
    uint16_t packetID = 0;
    uint8_t index = 0, count = 1;
    std::span<uint8_t> data;  // inside the datagram
  };
  // Decodes a datagram in place; nothing when it is not one of ours.
  std::optional<Fragment> Open(std::span<uint8_t> datagram) const;

 private:
  Salamander s_;
  size_t min_, max_;
};

// Reassembles split packets by sender and packet id, a few at a time: the
// oldest unfinished one makes room for a new one, and one whose fragments
// disagree or outgrow a UDP payload is dropped.
class GeckoDefragger {
 public:
  static constexpr size_t kSlots = 16;
  // The whole packet once its last fragment arrived.
  std::optional<std::vector<uint8_t>> Feed(const net::Address& from, const Gecko::Fragment& f);

 private:
  struct Slot {
    std::string from;
    uint16_t packetID = 0;
    uint8_t count = 0;
    size_t got = 0, bytes = 0;
    std::vector<std::vector<uint8_t>> parts;
    std::vector<bool> have;
  };
  std::deque<Slot> slots_;
};

// "gecko: invalid packet size range" as CheckGecko.
Result<net::PacketConnPtr> NewGeckoPacketConn(net::PacketConnPtr pc, GeckoOptions o);

}  // namespace veltrane::transport::hysteria2
