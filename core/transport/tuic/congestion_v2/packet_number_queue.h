// Per-packet records addressed by packet number in constant time: slot k
// holds the record of packet firstPacket + k; skipped numbers hold absent
// slots. Records are only appended in increasing packet-number order.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/transport/tuic/congestion_v2/ring_buffer.h"

#include <cstdint>

namespace veltrane::transport::tuic::congestion_v2 {

template <typename R>
class PacketNumberIndexedQueue {
 public:
  using PacketNumber = quic::PacketNumber;
  struct Slot {
    bool present = false;
    R entry{};
  };

  explicit PacketNumberIndexedQueue(size_t capacity) : entries_(capacity) {}

  bool IsEmpty() const { return present_ == 0; }
  PacketNumber FirstPacket() const { return first_; }
  PacketNumber LastPacket() const { return first_ + static_cast<PacketNumber>(entries_.Len()) - 1; }
  size_t NumberOfPresentEntries() const { return present_; }
  size_t Len() const { return entries_.Len(); }

  bool Emplace(PacketNumber n, const R& record) {
    if (n == quic::InvalidPacketNumber) return false;
    if (present_ == 0) {
      entries_.PushBack(Slot{true, record});
      present_ = 1;
      first_ = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    // Both are valid packet numbers and n > LastPacket(), so no overflow.
    uint64_t skipped = static_cast<uint64_t>(n - first_) - entries_.Len();
    for (uint64_t i = 0; i < skipped; ++i) entries_.PushBack(Slot{});
    entries_.PushBack(Slot{true, record});
    ++present_;
    return true;
  }

  Slot* GetEntryWrapper(PacketNumber n) {
    if (n == quic::InvalidPacketNumber || IsEmpty() || n < first_) return nullptr;
    uint64_t off = static_cast<uint64_t>(n) - static_cast<uint64_t>(first_);
    if (off >= entries_.Len()) return nullptr;
    Slot& s = entries_.Offset(off);
    return s.present ? &s : nullptr;
  }
  R* GetEntry(PacketNumber n) {
    Slot* s = GetEntryWrapper(n);
    return s ? &s->entry : nullptr;
  }

  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && first_ != quic::InvalidPacketNumber && first_ < n) {
      if (entries_.Front().present) --present_;
      entries_.PopFront();
      ++first_;
    }
    Clearup();
  }

  // Drops one record (the first-generation sampler forgets a packet once it
  // is acknowledged or lost).
  bool Remove(PacketNumber n) {
    Slot* s = GetEntryWrapper(n);
    if (!s) return false;
    s->present = false;
    s->entry = R{};
    --present_;
    Clearup();
    if (present_ == 0) {
      while (!entries_.Empty()) entries_.PopFront();
      first_ = quic::InvalidPacketNumber;
    }
    return true;
  }

 private:
  void Clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_;
    }
    if (entries_.Empty()) first_ = quic::InvalidPacketNumber;
  }

  RingBuffer<Slot> entries_;
  size_t present_ = 0;
  PacketNumber first_ = quic::InvalidPacketNumber;
};

}  // namespace veltrane::transport::tuic::congestion_v2
