// Buffer: a byte area with a content window [start, end) inside a capacity,
// passed between connections and framing layers. Move-only: a managed
// buffer's storage goes back to the pool exactly once, when it is released
// or destroyed.
#pragma once

#include "core/common/pool/pool.h"

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace veltrane::buf {

inline constexpr size_t PacketBufferSize = 16384;
inline constexpr size_t StreamBufferSize = 32768;

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // A managed, empty buffer of PacketBufferSize bytes from the pool.
  static Buffer NewPacket();
  // Room for n bytes: pooled up to 65535, own storage above, none for 0.
  static Buffer NewSize(size_t n);
  // An unmanaged empty buffer over the caller's bytes.
  static Buffer With(std::span<uint8_t> b);
  // An unmanaged buffer whose content is the caller's bytes (no copy).
  static Buffer As(std::span<uint8_t> b);
  // Like As, keeping owner alive as long as the buffer holds the bytes.
  static Buffer AsShared(std::span<uint8_t> b, std::shared_ptr<void> owner);

  std::span<uint8_t> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::span<uint8_t> FreeBytes() const { return {data_ + end_, cap_ - end_}; }
  size_t Len() const { return end_ - start_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Cap() const { return cap_; }
  size_t FreeLen() const { return cap_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == cap_; }
  bool IsManaged() const { return managed_; }

  // Copies as much of b as fits; a full buffer with bytes to write gives
  // short_buffer.
  size_t Write(std::span<const uint8_t> b, std::error_code& ec);
  size_t Write(std::span<const uint8_t> b) {
    std::error_code ec;
    return Write(b, ec);
  }
  // Consumes n content bytes from the front.
  void Advance(size_t n);
  // Marks n more free bytes as content (after a read into FreeBytes()).
  void Extend(size_t n);
  // Keeps only the first n content bytes.
  void Truncate(size_t n);
  void Reset() { start_ = end_ = 0; }
  // Sets the window directly (start <= end <= Cap()).
  void Resize(size_t start, size_t end);
  // Raises the capacity by n into the storage's spare room.
  void OverCap(size_t n);
  // Gives managed storage back to the pool and clears the buffer.
  void Release();

 private:
  uint8_t* data_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t cap_ = 0;
  size_t storage_ = 0;  // bytes the storage really has
  bool managed_ = false;
  pool::Slice slice_{};
  std::shared_ptr<void> owner_;
};

}  // namespace veltrane::buf
