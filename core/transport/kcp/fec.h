// Forward error correction of KCP packets: systematic Reed-Solomon over
// GF(2^8) (polynomial 0x11d), the Vandermonde matrix made systematic by
// its top square's inverse. Every `data` packets of a group are followed
// by `parity` packets; any `data` of a group's packets give back the rest.
//
// Each packet carries a 6-byte header after the cipher header: a sequence
// number (little-endian 32 bits; groups are runs of data + parity numbers)
// and its kind (0xf1 data, 0xf2 parity). A data packet's shard starts with
// its own size (16 bits, counting itself) before the KCP bytes; parity
// covers the shards padded with zeros to the group's longest.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace veltrane::transport::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kFecData = 0xf1;
inline constexpr uint16_t kFecParity = 0xf2;

class ReedSolomon {
 public:
  // 1 <= data, 1 <= parity, data + parity <= 255.
  ReedSolomon(int data, int parity);
  int Data() const { return data_; }
  int Parity() const { return parity_; }
  // shards: data then parity, all the same size; fills the parity ones.
  void Encode(std::span<uint8_t* const> shards, size_t size) const;
  // present[i] tells which shards hold bytes; fills the missing data
  // shards. false when fewer than `data` shards are present.
  bool ReconstructData(std::span<uint8_t* const> shards, std::span<const bool> present, size_t size) const;

 private:
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) x data
};

class FecEncoder {
 public:
  // headerOffset: the bytes in front of the FEC header (the cipher's).
  FecEncoder(int data, int parity, size_t headerOffset);
  // packet: headerOffset free bytes, the FEC header's 8 free bytes, then
  // the KCP bytes. Marks it as data; once a group is whole, appends its
  // parity packets (with headerOffset free bytes in front) to parity.
  void Encode(std::span<uint8_t> packet, std::vector<std::vector<uint8_t>>& parity);

 private:
  ReedSolomon rs_;
  size_t offset_;
  uint32_t next_ = 0, paws_;
  std::vector<std::vector<uint8_t>> shards_;
  int count_ = 0;
  size_t max_ = 0;
};

class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // One packet past its cipher header (FEC header first). Data packets
  // are handed to the caller as they arrive; recovered ones come through
  // got as their KCP bytes. Fails on a malformed header.
  Error Decode(std::span<const uint8_t> packet, const std::function<void(std::span<const uint8_t>)>& got);

 private:
  struct Shard {
    uint32_t seq;
    uint16_t flag;
    std::vector<uint8_t> bytes;  // from the size field (data) or the parity
  };
  ReedSolomon rs_;
  int shardSize_;
  size_t limit_;
  std::deque<Shard> rx_;  // by sequence number
  std::vector<std::vector<uint8_t>> spare_;  // shard buffers to reuse
};

// A data shard's KCP bytes (past its size field), empty when the size is
// not sound.
std::span<const uint8_t> ShardPayload(std::span<const uint8_t> shard);

}  // namespace veltrane::transport::kcp
