// Connections that look at their first bytes without consuming them
// (BufferedConn) or replay bytes read elsewhere in front of their own data
// (CachedConn). Both serve one reader at a time; writing and closing pass
// straight to the wrapped connection and may come from another task.
#pragma once

#include "core/common/net/bufio.h"
#include "core/common/net/conn.h"

#include <memory>
#include <optional>

namespace veltrane::net {

class BufferedConn : public WrapperConn {
 public:
  BufferedConn(ConnPtr c, std::shared_ptr<BufReader> r, bool peeked)
      : WrapperConn(std::move(c)), r_(std::move(r)), peeked_(peeked) {}

  // The reader; null once ReadCached has dropped it.
  const std::shared_ptr<BufReader>& Reader() const { return r_; }
  // Sets Peeked, then the next n bytes without consuming them (see BufReader::Peek).
  asio::awaitable<PeekResult> Peek(int64_t n);
  asio::awaitable<IoResult> Discard(int64_t n);
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  // Whether anybody peeked since the flag was last cleared.
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  void Grow(size_t n);
  // Bytes that reads yield before the unread ones.
  void PrependData(std::span<const uint8_t> data);
  asio::awaitable<ByteResult> ReadByte();
  Error UnreadByte();

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  // The unread bytes without a copy; when none are left, drops the reader
  // for good (reads then go to the wrapped connection) and gives nothing.
  std::optional<buf::Buffer> ReadCached() override;
  size_t ReadHeld(std::span<uint8_t> b) override { return r_ ? r_->ReadHeld(b) : 0; }
  // See BufReader::FillReady.
  void FillReady() {
    if (r_) r_->FillReady();
  }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }
  bool WaitsReadable() const override { return conn_->WaitsReadable(); }
  asio::awaitable<std::error_code> WaitReadable() override;

 private:
  std::shared_ptr<BufReader> r_;
  bool peeked_;
};

// The same object for a BufferedConn; otherwise a new one with a reader of
// 4096 bytes over c.
std::shared_ptr<BufferedConn> NewBufferedConn(const ConnPtr& c);
// c as a BufferedConn over the reader that already holds its first bytes;
// c itself when the reader is absent or holds nothing unread.
ConnPtr WrapConnWithBioReader(const ConnPtr& c, const std::shared_ptr<BufReader>& r);

class CachedConn : public WrapperConn {
 public:
  CachedConn(ConnPtr c, buf::Buffer data) : WrapperConn(std::move(c)), data_(std::move(data)) {}

  // Held bytes first, as many as fit, without reading the connection.
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  // Every held byte at once; nothing when none are held.
  std::optional<buf::Buffer> ReadCached() override;
  size_t ReadHeld(std::span<uint8_t> b) override;
  bool ReaderReplaceable() const override { return data_.IsEmpty(); }
  bool WriterReplaceable() const override { return true; }
  bool WaitsReadable() const override { return conn_->WaitsReadable(); }
  asio::awaitable<std::error_code> WaitReadable() override;

 private:
  buf::Buffer data_;
};

// Replays data (held, not copied) in front of c's own bytes.
std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, buf::Buffer data);

}  // namespace veltrane::net
