// A buffered reader over a stream connection: peek without consuming, put
// one byte back, and hand out buffered bytes without copying them.
#pragma once

#include "core/common/net/conn.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace veltrane::net {

// "bufio: invalid use of UnreadByte"
extern const Error ErrInvalidUnreadByte;

struct PeekResult {
  std::span<const uint8_t> bytes;  // valid until the next operation on the reader
  std::error_code ec;
};

struct ByteResult {
  uint8_t b = 0;
  std::error_code ec;
};

class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Reads rd through a storage of size bytes (at least 1).
  explicit BufReader(ConnPtr rd, size_t size = kDefaultSize);

  const ConnPtr& Source() const { return rd_; }
  // The storage size.
  size_t Size() const { return size_; }
  // Unread bytes held in the storage.
  size_t Buffered() const { return w_ - r_; }

  // The next n bytes without consuming them, reading the source until n are
  // held, the storage is full or a read fails. Fewer than n come with the
  // read error, or buffer_full when the storage cannot hold n.
  asio::awaitable<PeekResult> Peek(int64_t n);
  // Consumes n bytes; fewer come with the read error that stopped it.
  asio::awaitable<IoResult> Discard(int64_t n);
  // Unread bytes first, without reading the source; otherwise one read of
  // the source (straight into b when b is at least the storage size).
  asio::awaitable<IoResult> Read(std::span<uint8_t> b);
  // Read's copy of unread bytes alone: what is held, never a read of the
  // source.
  size_t ReadHeld(std::span<uint8_t> b);
  // With nothing held, what a socket source has now, by one read that never
  // waits; other sources are left alone.
  void FillReady();
  // Whether the source is a socket, which FillReady reads.
  bool ReadsSocket() const;
  asio::awaitable<ByteResult> ReadByte();
  // Puts back the last byte consumed.
  Error UnreadByte();

  // Enlarges the storage to hold at least n bytes (never shrinks it).
  void Grow(size_t n);
  // Places data in front of the unread bytes.
  void PrependData(std::span<const uint8_t> data);
  // Unread bytes into b's free space without reading the source; when none
  // are unread, the source's own ReadBuffer.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b);
  // Takes every unread byte as an unmanaged buffer that shares the storage
  // (no copy; the storage lives as long as the buffer); nothing when none
  // are unread.
  std::optional<buf::Buffer> TakeBuffered();

  // The storage size for a need of s bytes: the next power of two, or s
  // itself when that does not fit.
  static size_t NewStorageSize(size_t s);

 private:
  uint8_t* Data() const { return storage_ ? storage_->Bytes().data() : nullptr; }
  std::span<const uint8_t> Unread(size_t n) const {
    if (n == 0) return {};
    return {Data() + r_, n};
  }
  // The storage is made on first use and after TakeBuffered gave it away.
  void EnsureStorage();
  // Replaces the storage by one of size bytes holding the unread bytes at offset `at`.
  void Reallocate(size_t size, size_t at);
  asio::awaitable<void> Fill();
  std::error_code TakeErr() {
    auto e = err_;
    err_.clear();
    return e;
  }

  ConnPtr rd_;
  size_t size_;
  // The storage, a pooled buffer whose content spans all of it. Shared, so
  // that TakeBuffered can hand it out and keep it alive without a copy.
  std::shared_ptr<buf::Buffer> storage_;
  size_t r_ = 0, w_ = 0;
  std::error_code err_;
  int last_byte_ = -1;
  int last_char_size_ = -1;
};

}  // namespace veltrane::net
