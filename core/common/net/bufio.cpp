#include "core/common/net/bufio.h"

#include "core/common/net/tcp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace veltrane::net {

const Error ErrInvalidUnreadByte = Error::New("bufio: invalid use of UnreadByte");

namespace {
constexpr size_t kMinSize = 16;
// A source that keeps returning nothing without an error is given up on.
constexpr int kMaxConsecutiveEmptyReads = 100;
}  // namespace

BufReader::BufReader(ConnPtr rd, size_t size) : rd_(std::move(rd)), size_(std::max(size, kMinSize)) {}

size_t BufReader::NewStorageSize(size_t s) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  if (s > kMax / 2 + 1) return s;
  return std::bit_ceil(std::max<size_t>(s, 1));
}

void BufReader::EnsureStorage() {
  if (storage_) return;
  storage_ = std::make_shared<buf::Buffer>(buf::Buffer::NewSize(size_));
  storage_->Extend(size_);
}

void BufReader::Reallocate(size_t size, size_t at) {
  auto next = std::make_shared<buf::Buffer>(buf::Buffer::NewSize(size));
  next->Extend(size);
  size_t n = Buffered();
  if (n > 0) std::memcpy(next->Bytes().data() + at, Data() + r_, n);
  storage_ = std::move(next);
  size_ = size;
  r_ = at;
  w_ = at + n;
}

asio::awaitable<void> BufReader::Fill() {
  // Slide the unread bytes to the front.
  if (r_ > 0) {
    std::memmove(Data(), Data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= size_) co_return;
  EnsureStorage();
  for (int i = kMaxConsecutiveEmptyReads; i > 0; --i) {
    auto res = co_await rd_->Read(std::span<uint8_t>(Data() + w_, size_ - w_));
    w_ += std::min(res.n, size_ - w_);
    if (res.ec) {
      err_ = res.ec;
      co_return;
    }
    if (res.n > 0) co_return;
  }
  err_ = make_error_code(NetErrc::no_progress);
}

asio::awaitable<PeekResult> BufReader::Peek(int64_t n) {
  if (n < 0) co_return PeekResult{{}, make_error_code(NetErrc::negative_count)};
  last_byte_ = -1;
  last_char_size_ = -1;
  size_t want = static_cast<size_t>(n);
  while (Buffered() < want && Buffered() < size_ && !err_) co_await Fill();
  if (want > size_) co_return PeekResult{Unread(Buffered()), make_error_code(NetErrc::buffer_full)};
  std::error_code ec;
  if (Buffered() < want) {
    want = Buffered();
    ec = TakeErr();
    if (!ec) ec = make_error_code(NetErrc::buffer_full);
  }
  co_return PeekResult{Unread(want), ec};
}

asio::awaitable<IoResult> BufReader::Discard(int64_t n) {
  if (n < 0) co_return IoResult{0, make_error_code(NetErrc::negative_count)};
  if (n == 0) co_return IoResult{};
  last_byte_ = -1;
  last_char_size_ = -1;
  size_t remain = static_cast<size_t>(n);
  for (;;) {
    size_t skip = Buffered();
    if (skip == 0) {
      co_await Fill();
      skip = Buffered();
    }
    skip = std::min(skip, remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) co_return IoResult{static_cast<size_t>(n), {}};
    if (err_) co_return IoResult{static_cast<size_t>(n) - remain, TakeErr()};
  }
}

asio::awaitable<IoResult> BufReader::Read(std::span<uint8_t> b) {
  if (b.empty()) {
    if (Buffered() > 0) co_return IoResult{};
    co_return IoResult{0, TakeErr()};
  }
  if (r_ == w_) {
    if (err_) co_return IoResult{0, TakeErr()};
    if (b.size() >= size_) {
      // Large read into an empty storage: straight into the caller's area.
      auto res = co_await rd_->Read(b);
      if (res.n > 0) {
        last_byte_ = b[res.n - 1];
        last_char_size_ = -1;
      }
      co_return res;
    }
    r_ = w_ = 0;
    EnsureStorage();
    auto res = co_await rd_->Read(std::span<uint8_t>(Data(), size_));
    err_ = res.ec;
    if (res.n == 0) co_return IoResult{0, TakeErr()};
    w_ = std::min(res.n, size_);
  }
  co_return IoResult{ReadHeld(b), {}};
}

bool BufReader::ReadsSocket() const { return dynamic_cast<TcpConn*>(rd_.get()) != nullptr; }

void BufReader::FillReady() {
  if (Buffered() > 0 || err_) return;
  auto* tcp = dynamic_cast<TcpConn*>(rd_.get());
  if (!tcp) return;
  EnsureStorage();
  r_ = w_ = 0;
  auto res = tcp->TryRead(std::span<uint8_t>(Data(), size_));
  w_ = std::min(res.n, size_);
  if (res.ec != std::errc::operation_would_block) err_ = res.ec;
}

size_t BufReader::ReadHeld(std::span<uint8_t> b) {
  size_t n = std::min(b.size(), Buffered());
  if (n == 0) return 0;
  std::memcpy(b.data(), Data() + r_, n);
  r_ += n;
  last_byte_ = Data()[r_ - 1];
  last_char_size_ = -1;
  return n;
}

asio::awaitable<ByteResult> BufReader::ReadByte() {
  last_char_size_ = -1;
  while (r_ == w_) {
    if (err_) co_return ByteResult{0, TakeErr()};
    co_await Fill();
  }
  uint8_t c = Data()[r_++];
  last_byte_ = c;
  co_return ByteResult{c, {}};
}

Error BufReader::UnreadByte() {
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte;
  if (r_ > 0) {
    --r_;
  } else {
    // Nothing unread: the storage holds just this byte.
    EnsureStorage();
    w_ = 1;
  }
  Data()[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  last_char_size_ = -1;
  return {};
}

void BufReader::Grow(size_t n) {
  if (size_ >= n) return;
  Reallocate(NewStorageSize(n), 0);
}

void BufReader::PrependData(std::span<const uint8_t> data) {
  size_t m = data.size();
  if (m == 0) return;
  // The bytes may come from this very storage (a peek): take a copy first.
  std::vector<uint8_t> own;
  std::less<const uint8_t*> before;
  if (storage_ && before(data.data(), Data() + size_) && before(Data(), data.data() + m)) {
    own.assign(data.begin(), data.end());
    data = own;
  }
  if (r_ >= m) {
    r_ -= m;
    std::memcpy(Data() + r_, data.data(), m);
  } else {
    size_t unread = Buffered();
    size_t total = m + unread;
    if (size_ < total) {
      Reallocate(NewStorageSize(total), m);
    } else {
      EnsureStorage();
      std::memmove(Data() + m, Data() + r_, unread);
    }
    std::memcpy(Data(), data.data(), m);
    r_ = 0;
    w_ = total;
  }
  last_byte_ = -1;
  last_char_size_ = -1;
}

asio::awaitable<std::error_code> BufReader::ReadBuffer(buf::Buffer& b) {
  if (Buffered() == 0) {
    size_t before = b.End();
    auto ec = co_await rd_->ReadBuffer(b);
    // What was read is the last byte consumed, as after a direct Read.
    if (b.End() > before) {
      last_byte_ = b.Bytes().back();
      last_char_size_ = -1;
    }
    co_return ec;
  }
  if (b.FreeLen() == 0) co_return make_error_code(NetErrc::short_buffer);
  size_t n = std::min(Buffered(), b.FreeLen());
  std::memcpy(b.FreeBytes().data(), Data() + r_, n);
  b.Extend(n);
  r_ += n;
  last_byte_ = Data()[r_ - 1];
  last_char_size_ = -1;
  co_return std::error_code{};
}

std::optional<buf::Buffer> BufReader::TakeBuffered() {
  size_t k = Buffered();
  if (k == 0) return std::nullopt;
  last_byte_ = -1;
  last_char_size_ = -1;
  auto out = buf::Buffer::AsShared(std::span<uint8_t>(Data() + r_, k), storage_);
  // The buffer keeps the storage; the next fill makes a fresh one.
  storage_.reset();
  r_ = w_ = 0;
  return out;
}

}  // namespace veltrane::net
