// The packet layer under a KCP session: the cipher header and cipher (when
// there is one), then FEC (when both shard counts are set), around the
// KCP bytes of each datagram.
#pragma once

#include "core/transport/kcp/crypt.h"
#include "core/transport/kcp/fec.h"

#include <array>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::transport::kcp {

struct PacketOptions {
  // A cipher of NewBlockCrypt, or "null": no cipher layer at all. Every
  // codec makes its own cipher object, so sessions on other workers share
  // nothing.
  std::string crypt = "null";
  std::array<uint8_t, 32> key{};
  int dataShards = 0;
  int parityShards = 0;
  bool Crypted() const { return crypt != "null"; }
  bool Fec() const { return dataShards > 0 && parityShards > 0; }
  // Bytes in front of the KCP bytes of a data packet.
  size_t HeaderSize() const { return (Crypted() ? kCryptHeaderSize : 0) + (Fec() ? kFecHeaderSizePlus2 : 0); }
  // The cipher name and the shard counts are usable.
  Error Check() const;
};

class PacketCodec {
 public:
  explicit PacketCodec(PacketOptions o);
  size_t HeaderSize() const { return opts_.HeaderSize(); }
  // Wraps one KCP output; the datagrams to send (the data packet, and the
  // parity packets of a group it completes) are appended to out.
  void Encode(std::span<const uint8_t> kcp, std::vector<std::vector<uint8_t>>& out);
  // Opens one datagram in place; got sees each KCP payload it yields
  // (its own, and the ones FEC recovers). Fails on a bad CRC or header.
  Error Decode(std::span<uint8_t> datagram, const std::function<void(std::span<const uint8_t>)>& got);
  // Datagrams sent: their buffers serve the next ones.
  void Recycle(std::vector<std::vector<uint8_t>>& sent);

 private:
  PacketOptions opts_;
  std::unique_ptr<BlockCrypt> crypt_;
  std::optional<FecEncoder> enc_;
  std::optional<FecDecoder> dec_;
  std::vector<std::vector<uint8_t>> parity_;
  std::vector<std::vector<uint8_t>> spare_;
};

struct SegmentHeader;
// The first segment's header of a datagram that can open a session (a
// data packet whose first segment is whole), for a listener meeting a new
// peer; the datagram is opened on a copy. crypt: the listener's own cipher.
std::optional<SegmentHeader> PeekOpening(const PacketOptions& o, BlockCrypt* crypt, std::span<const uint8_t> datagram);

}  // namespace veltrane::transport::kcp
