// mKCP on the wire: the settings record, the three segment kinds, the
// disguise headers in front of every packet and the two authenticators
// (a checksum without a seed, AES-128-GCM keyed from the seed). A packet
// sent carries one segment; a packet read may carry several, all parsed.
// Multi-byte fields are big-endian.
#pragma once

#include "core/common/errors/error.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace veltrane::transport::mkcp {

// The mkcp-opts keys; zero or empty selects the default.
struct Config {
  uint32_t MTU = 0;               // 1350
  uint32_t TTI = 0;               // 50 ms
  uint32_t UplinkCapacity = 0;    // 5 MiB/s
  uint32_t DownlinkCapacity = 0;  // 20 MiB/s
  bool Congestion = false;
  uint32_t WriteBuffer = 0;  // 2 MiB
  uint32_t ReadBuffer = 0;   // carried, not used
  std::string Seed;
  std::string Header;

  uint32_t Mtu() const { return MTU ? MTU : 1350; }
  uint32_t Tti() const { return TTI ? TTI : 50; }
  uint32_t Uplink() const { return UplinkCapacity ? UplinkCapacity : 5; }
  uint32_t Downlink() const { return DownlinkCapacity ? DownlinkCapacity : 20; }
  uint32_t WriteBufferSize() const { return WriteBuffer ? WriteBuffer : 2097152; }
  // Flush ticks per second; a TTI above one second still counts one tick,
  // so no window formula divides by zero.
  uint32_t TicksPerSecond() const { return std::max<uint32_t>(1, 1000 / Tti()); }
  // Segments one flush may send first (the initial control window too).
  uint32_t SendingInFlightSize() const;
  // Segments accepted beyond the next expected one.
  uint32_t ReceivingWindow() const;
  // Segments queued before Write waits.
  uint32_t WriteLimit() const { return WriteBufferSize() / Mtu(); }
};

// The settings from a record with these nine keys under the same names
// (the outbound's mkcp-opts, the server's mkcp-config).
template <typename Record>
Config ConfigFrom(const Record& r) {
  return Config{.MTU = r.MTU,
                .TTI = r.TTI,
                .UplinkCapacity = r.UplinkCapacity,
                .DownlinkCapacity = r.DownlinkCapacity,
                .Congestion = r.Congestion,
                .WriteBuffer = r.WriteBuffer,
                .ReadBuffer = r.ReadBuffer,
                .Seed = r.Seed,
                .Header = r.Header};
}

enum Command : uint8_t { kCmdAck = 0, kCmdData = 1, kCmdTerminate = 2, kCmdPing = 3 };
constexpr uint8_t kOptionClose = 1;

struct DataSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t timestamp = 0;
  uint32_t number = 0;
  uint32_t sendingNext = 0;
  std::vector<uint8_t> payload;
  // Never on the wire: when the segment is due again, and how often it went.
  uint32_t timeout = 0;
  uint32_t transmit = 0;
};

struct AckSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t receivingWindow = 0;
  uint32_t receivingNext = 0;
  uint32_t timestamp = 0;
  std::vector<uint32_t> numbers;  // at most 128 are ever sent
};

// Terminate, ping, or any command other than 0 and 1 (kept as read).
struct CmdOnlySegment {
  uint16_t conv = 0;
  uint8_t cmd = kCmdPing;
  uint8_t option = 0;
  uint32_t sendingNext = 0;
  uint32_t receivingNext = 0;
  uint32_t peerRTO = 0;
};

using Segment = std::variant<DataSegment, AckSegment, CmdOnlySegment>;

uint8_t CommandOf(const Segment& s);
uint16_t ConversationOf(const Segment& s);
size_t ByteSize(const Segment& s);
// Writes ByteSize(s) bytes at out.
void Serialize(const Segment& s, uint8_t* out);
void Serialize(const DataSegment& d, uint8_t* out);
// One segment from the front of in, which then holds the rest; nothing
// when the bytes run short (the remainder is then unusable).
std::optional<Segment> ReadSegment(std::span<const uint8_t>& in);

// The disguise in front of each packet. Headers with counters belong to
// one writer; a reader only skips Size() bytes.
class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  virtual size_t Size() const = 0;
  // Writes Size() bytes and advances the counters.
  virtual void Serialize(uint8_t* out) = 0;
};
// By name, compared in lower case: "srtp", "utp", "wechat-video" or
// "wechat", "dtls", "wireguard"; anything else is no header.
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name);
// The same with the header's random starting value given (tests).
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name, uint32_t initial);

// The AEAD shape both authenticators share; no additional data.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // Appends the sealed pt to out.
  virtual void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> pt, std::vector<uint8_t>& out) = 0;
  // Opens c in place; the plaintext, or nothing when it does not verify.
  virtual std::optional<std::span<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<uint8_t> c) = 0;
};
// The checksum authenticator: FNV-1a over the length and the payload,
// every byte then mixed with the one four places before it.
std::shared_ptr<Authenticator> NewSimpleAuthenticator();
// AES-128-GCM under the first 16 bytes of SHA-256(seed).
std::shared_ptr<Authenticator> NewAESGCMAuthenticator(std::string_view seed);
// The authenticator the settings select.
Result<std::shared_ptr<Authenticator>> Security(const Config& c);

// Strips header and authenticator from one packet (opened in place) and
// parses every segment in it; none means the packet is dropped.
class PacketReader {
 public:
  PacketReader(std::shared_ptr<Authenticator> a, size_t headerSize) : auth_(std::move(a)), headerSize_(headerSize) {}
  std::vector<Segment> Read(std::span<uint8_t> packet) const;

 private:
  std::shared_ptr<Authenticator> auth_;
  size_t headerSize_;
};

// Builds one packet from one segment: header, nonce, sealed segment.
class PacketWriter {
 public:
  PacketWriter(std::shared_ptr<Authenticator> a, std::unique_ptr<PacketHeader> h)
      : auth_(std::move(a)), header_(std::move(h)) {}
  // Header and authenticator overhead; the GCM nonce is not counted.
  size_t Overhead() const { return header_->Size() + auth_->Overhead(); }
  // Replaces out with the packet.
  void Build(const Segment& s, std::vector<uint8_t>& out);
  void Build(const DataSegment& d, std::vector<uint8_t>& out);

 private:
  std::shared_ptr<Authenticator> auth_;
  void seal(std::vector<uint8_t>& out);
  std::unique_ptr<PacketHeader> header_;
  std::vector<uint8_t> scratch_;
};

}  // namespace veltrane::transport::mkcp
