// Fragmentation of UDP payloads over datagrams and their reassembly.
#pragma once

#include "core/common/lru/lru.h"
#include "core/transport/tuic/v5/protocol.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::transport::tuic::v5 {

// The encoded datagrams of p cut into pieces of at most size bytes: only
// the first carries the address, the others the none address. A size of 0,
// or a payload needing more than 255 pieces, fails with the QUIC
// datagram-too-large error.
Result<std::vector<std::vector<uint8_t>>> FragmentPacket(const Packet& p, size_t size);

// Reassembly for one association. Bags expire 10 s after their last
// fragment; a peer choosing packet ids is bounded to kMaxBags bags (the
// oldest goes first) and kMaxJoined bytes per packet (a larger one is
// dropped).
class DeFragger {
 public:
  static constexpr int kMaxBags = 64;
  static constexpr size_t kMaxJoined = 65535;
  // now: whole Unix seconds, for tests; the wall clock by default.
  explicit DeFragger(std::function<int64_t()> now = nullptr);
  // The whole packet once its last fragment arrived, p itself when it is
  // not fragmented, else none.
  std::optional<Packet> Feed(Packet p);

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    size_t bytes = 0;
  };
  std::mutex mu_;
  lru::LruCache<uint16_t, std::shared_ptr<Bag>> cache_;
};

}  // namespace veltrane::transport::tuic::v5
