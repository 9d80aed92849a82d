// Size-class buffer pool: eleven power-of-two classes from 64 bytes to
// 64 KiB, so the packet and relay paths run without a fresh allocation per
// datagram. Larger areas bypass the pool on both sides.
#pragma once

#include "core/common/errors/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrane::pool {

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr int kClassCount = 11;

// A view of pooled bytes: len in use, cap available from data.
struct Slice {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};

// The class index for a size (size <= 64 is class 0); sizes above 64 KiB
// have no class.
int ClassOf(size_t size);

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A view of size bytes; the capacity is the class size. No block, fresh
  // or reused, is cleared. A negative size is a caller's fault and ends the
  // process.
  virtual Slice Get(int64_t size) = 0;
  // Hands back exactly the view Get gave; only its capacity matters.
  virtual Error Put(Slice s) = 0;
};

std::unique_ptr<Allocator> NewAllocator();
// The process-wide allocator every managed buffer uses.
Allocator& Default();

inline Slice Get(int64_t size) { return Default().Get(size); }
inline Error Put(Slice s) { return Default().Put(s); }

// Growable byte buffers for assembling headers.
using ByteBuffer = std::vector<uint8_t>;
std::unique_ptr<ByteBuffer> GetBuffer();
// Empties the buffer (its grown storage stays) and pools it.
void PutBuffer(std::unique_ptr<ByteBuffer> b);

}  // namespace veltrane::pool
