#include "core/common/net/bufconn.h"

#include <algorithm>
#include <cstring>

namespace veltrane::net {

std::shared_ptr<BufferedConn> NewBufferedConn(const ConnPtr& c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  return std::make_shared<BufferedConn>(c, std::make_shared<BufReader>(c, BufReader::kDefaultSize), false);
}

ConnPtr WrapConnWithBioReader(const ConnPtr& c, const std::shared_ptr<BufReader>& r) {
  if (!r || r->Buffered() == 0) return c;
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->Reader() == r) return b;
  return std::make_shared<BufferedConn>(c, r, true);
}

// Each coroutine holds its own reference to the reader, so a ReadCached
// that drops it meanwhile cannot pull the storage from under a pending read.

asio::awaitable<PeekResult> BufferedConn::Peek(int64_t n) {
  peeked_ = true;
  auto r = r_;
  if (!r) {
    // Nothing can be peeked without the reader.
    co_return PeekResult{{}, make_error_code(n < 0 ? NetErrc::negative_count : NetErrc::not_supported)};
  }
  co_return co_await r->Peek(n);
}

asio::awaitable<IoResult> BufferedConn::Discard(int64_t n) {
  auto r = r_;
  if (r) co_return co_await r->Discard(n);
  // Without a reader the bytes are read from the connection and dropped.
  if (n < 0) co_return IoResult{0, make_error_code(NetErrc::negative_count)};
  uint8_t scratch[512];
  size_t done = 0;
  while (done < static_cast<size_t>(n)) {
    auto res =
        co_await conn_->Read(std::span<uint8_t>(scratch, std::min(sizeof scratch, static_cast<size_t>(n) - done)));
    done += res.n;
    if (res.ec) co_return IoResult{done, res.ec};
  }
  co_return IoResult{done, {}};
}

void BufferedConn::Grow(size_t n) {
  if (r_) r_->Grow(n);
}

void BufferedConn::PrependData(std::span<const uint8_t> data) {
  if (data.empty()) return;
  // Prepended bytes must not be lost: a dropped reader comes back to hold them.
  if (!r_)
    r_ = std::make_shared<BufReader>(conn_, BufReader::NewStorageSize(std::max(data.size(), BufReader::kDefaultSize)));
  r_->PrependData(data);
}

asio::awaitable<ByteResult> BufferedConn::ReadByte() {
  auto r = r_;
  if (r) co_return co_await r->ReadByte();
  uint8_t b = 0;
  auto res = co_await conn_->Read(std::span<uint8_t>(&b, 1));
  co_return ByteResult{b, res.ec};
}

Error BufferedConn::UnreadByte() {
  if (!r_) return ErrInvalidUnreadByte;
  return r_->UnreadByte();
}

asio::awaitable<IoResult> BufferedConn::Read(std::span<uint8_t> b) {
  auto r = r_;
  if (r) co_return co_await r->Read(b);
  co_return co_await conn_->Read(b);
}

asio::awaitable<std::error_code> BufferedConn::ReadBuffer(buf::Buffer& b) {
  auto r = r_;
  if (r) co_return co_await r->ReadBuffer(b);
  co_return co_await conn_->ReadBuffer(b);
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  if (r_) {
    if (auto held = r_->TakeBuffered()) return held;
  }
  r_.reset();
  return std::nullopt;
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, buf::Buffer data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

asio::awaitable<std::error_code> BufferedConn::WaitReadable() {
  if (Buffered() > 0) co_return std::error_code{};
  co_return co_await conn_->WaitReadable();
}

asio::awaitable<std::error_code> CachedConn::WaitReadable() {
  if (!data_.IsEmpty()) co_return std::error_code{};
  co_return co_await conn_->WaitReadable();
}

size_t CachedConn::ReadHeld(std::span<uint8_t> b) {
  size_t n = std::min(b.size(), data_.Len());
  if (n == 0) return 0;
  std::memcpy(b.data(), data_.Bytes().data(), n);
  data_.Advance(n);
  if (data_.IsEmpty()) data_.Release();
  return n;
}

asio::awaitable<IoResult> CachedConn::Read(std::span<uint8_t> b) {
  if (!data_.IsEmpty()) co_return IoResult{ReadHeld(b), {}};
  co_return co_await conn_->Read(b);
}

asio::awaitable<std::error_code> CachedConn::ReadBuffer(buf::Buffer& b) {
  // Held bytes come first here too, or a buffer-passing reader would skip them.
  if (!data_.IsEmpty()) {
    if (b.FreeLen() == 0) co_return make_error_code(NetErrc::short_buffer);
    size_t n = std::min(b.FreeLen(), data_.Len());
    b.Write(data_.Bytes().first(n));
    data_.Advance(n);
    if (data_.IsEmpty()) data_.Release();
    co_return std::error_code{};
  }
  co_return co_await conn_->ReadBuffer(b);
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (data_.IsEmpty()) return std::nullopt;
  // One buffer over exactly the held bytes, keeping their storage alive.
  auto held = std::make_shared<buf::Buffer>(std::move(data_));
  data_ = buf::Buffer();
  return buf::Buffer::AsShared(held->Bytes(), held);
}

}  // namespace veltrane::net
