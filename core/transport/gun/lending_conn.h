// Test source for the gun reader: it lends its input in pieces, as an
// HTTP/2 stream lends received DATA.
#pragma once

#include "core/common/net/conn.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::gun::testing {

// Pieces have the given sizes (cycled; none given: the input whole), each
// in a heap block of its own, so a reader that lets one go while bytes of
// it are still handed out reads freed memory (ASan). Plain reads take at
// most the next piece. With stalls > 0, the lend of piece stallAt waits
// until it is cancelled, stalls times, and takes nothing.
class LendingConn final : public net::Conn {
 public:
  LendingConn(asio::any_io_executor ex, std::string input, std::vector<size_t> pieces)
      : ex_(std::move(ex)), in_(std::move(input)), pieces_(std::move(pieces)) {}

  size_t stallAt = 0;
  int stalls = 0;
  int stalled = 0;  // lends cancelled so far

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (pos_ == in_.size()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    const size_t n = std::min(b.size(), next());
    std::memcpy(b.data(), in_.data() + pos_, n);
    advance(n);
    co_return net::IoResult{n, {}};
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
    if (stalls > 0 && index_ == stallAt) {
      asio::steady_timer t(ex_, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      stalls--;
      stalled++;
      co_return std::make_error_code(std::errc::operation_canceled);
    }
    if (pos_ == in_.size()) co_return make_error_code(NetErrc::eof);
    const size_t n = next();
    auto block = std::make_shared<std::vector<uint8_t>>(in_.begin() + static_cast<long>(pos_),
                                                        in_.begin() + static_cast<long>(pos_ + n));
    b = buf::Buffer::AsShared(*block, block);
    advance(n);
    co_return std::error_code{};
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  // What is left of the current piece.
  size_t next() const {
    const size_t rest = in_.size() - pos_;
    if (pieces_.empty()) return rest;
    const size_t size = std::max<size_t>(1, pieces_[index_ % pieces_.size()]);
    return std::min(rest, size - inPiece_);
  }
  void advance(size_t n) {
    pos_ += n;
    inPiece_ += n;
    if (pieces_.empty() || inPiece_ >= std::max<size_t>(1, pieces_[index_ % pieces_.size()])) {
      index_++;
      inPiece_ = 0;
    }
  }

  asio::any_io_executor ex_;
  std::string in_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0, index_ = 0, inPiece_ = 0;
};

}  // namespace veltrane::transport::gun::testing
