// random_head: a short random block carrying its own CRC goes first; the
// caller's bytes wait until the server's first packet arrived (and was
// discarded), then everything passes unchanged.
#include "core/transport/ssr/obfs/internal.h"

#include <zlib.h>

namespace veltrane::transport::ssr::obfs {
namespace {

class RandomHead final : public Obfs {
 public:
  explicit RandomHead(BasePtr base) : base_(std::move(base)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

 private:
  BasePtr base_;
};

class RandomHeadConn final : public net::WrapperConn {
 public:
  RandomHeadConn(net::ConnPtr c, BasePtr base) : net::WrapperConn(std::move(c)), base_(std::move(base)) {}

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (rawTransSent_) co_return co_await conn_->Write(b);
    // The read side flushes under the same lock, so no write of ours
    // interleaves with it or slips past the buffer.
    if (auto awaited = co_await lock_.Lock(); !awaited) co_return net::IoResult{0, Aborted()};
    LockGuard g(lock_);
    if (rawTransSent_) co_return co_await conn_->Write(b);
    if (pendingErr_) co_return net::IoResult{0, std::exchange(pendingErr_, {})};
    auto ec = co_await write(b);
    co_return net::IoResult{ec ? 0 : b.size(), ec};
  }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> p) override {
    if (rawTransRecv_) co_return co_await conn_->Read(p);
    {
      ReadBlock block(kMaxResponseHead);
      // The server's first packet, whatever it holds; a cancelled read
      // consumed nothing and leaves the opening as it was.
      auto r = co_await conn_->Read(block.Span());
      if (r.ec == Aborted()) co_return net::IoResult{0, r.ec};
    }
    rawTransRecv_ = true;
    if (auto awaited = co_await lock_.Lock(); !awaited) co_return net::IoResult{0, Aborted()};
    {
      LockGuard g(lock_);
      if (!rawTransSent_) {
        std::span<const uint8_t> none;
        if (auto ec = co_await write(none)) pendingErr_ = ec;
      }
    }
    if (pendingErr_) co_return net::IoResult{0, std::exchange(pendingErr_, {})};
    co_return co_await conn_->Read(p);
  }

  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  // With the lock held.
  asio::awaitable<std::error_code> write(std::span<const uint8_t> b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    if (!hasSentHeader_) {
      hasSentHeader_ = true;
      auto head = MakeRandomHead(*base_->Sources);
      co_return (co_await conn_->Write(head)).ec;
    }
    if (!rawTransRecv_) co_return std::error_code{};
    std::vector<uint8_t> out;
    out.swap(buf_);
    std::error_code ec;
    if (!out.empty()) ec = (co_await conn_->Write(out)).ec;
    rawTransSent_ = true;  // only now: a write that saw it would pass the lock
    co_return ec;
  }

  BasePtr base_;
  AsyncLock lock_;
  bool hasSentHeader_ = false, rawTransSent_ = false, rawTransRecv_ = false;
  std::vector<uint8_t> buf_;
  std::error_code pendingErr_;  // of a flush the read side made
};

net::ConnPtr RandomHead::StreamConn(net::ConnPtr c) const { return std::make_shared<RandomHeadConn>(std::move(c), base_); }

}  // namespace

std::vector<uint8_t> MakeRandomHead(const tools::Sources& src) {
  size_t n = 4 + src.Intn(96);
  std::vector<uint8_t> head(n + 4);
  src.Bytes({head.data(), n});
  uint32_t crc = ~uint32_t(crc32(0, head.data(), uInt(n)));
  for (int i = 0; i < 4; i++) head[n + i] = uint8_t(crc >> (8 * i));
  return head;
}

ObfsPtr NewRandomHead(BasePtr base) { return std::make_shared<RandomHead>(std::move(base)); }

}  // namespace veltrane::transport::ssr::obfs
