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

class BufferedConn : public Conn {
 public:
  BufferedConn(ConnPtr c, std::shared_ptr<BufReader> r, bool peeked)
      : r_(std::move(r)), conn_(std::move(c)), peeked_(peeked) {}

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
  ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override { return conn_->Write(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  std::error_code Close() override { return conn_->Close(); }
  Address LocalAddr() const override { return conn_->LocalAddr(); }
  Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetDeadline(TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<BufReader> r_;
  ConnPtr conn_;
  bool peeked_;
};

// The same object for a BufferedConn; otherwise a new one with a reader of
// 4096 bytes over c.
std::shared_ptr<BufferedConn> NewBufferedConn(const ConnPtr& c);
// c as a BufferedConn over the reader that already holds its first bytes;
// c itself when the reader is absent or holds nothing unread.
ConnPtr WarpConnWithBioReader(const ConnPtr& c, const std::shared_ptr<BufReader>& r);

class CachedConn : public Conn {
 public:
  CachedConn(ConnPtr c, buf::Buffer data) : conn_(std::move(c)), data_(std::move(data)) {}

  // Held bytes first, as many as fit, without reading the connection.
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  // Every held byte at once; nothing when none are held.
  std::optional<buf::Buffer> ReadCached() override;
  ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return data_.IsEmpty(); }
  bool WriterReplaceable() const override { return true; }

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override { return conn_->Write(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  std::error_code Close() override { return conn_->Close(); }
  Address LocalAddr() const override { return conn_->LocalAddr(); }
  Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetDeadline(TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }

 private:
  ConnPtr conn_;
  buf::Buffer data_;
};

// Replays data (held, not copied) in front of c's own bytes.
std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, buf::Buffer data);

}  // namespace veltrane::net
