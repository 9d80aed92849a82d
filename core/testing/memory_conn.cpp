#include "core/testing/memory_conn.h"

#include <algorithm>

namespace veltrane::testing {

ScriptedConn::ScriptedConn(asio::any_io_executor ex, std::string input)
    : ScriptedConn(std::move(ex), std::move(input), Options{}) {}

ScriptedConn::ScriptedConn(asio::any_io_executor ex, std::string input, Options opt)
    : ex_(ex), input_(std::move(input)), opt_(std::move(opt)), wait_(ex) {}

void ScriptedConn::FailWrites(std::error_code ec, size_t after) {
  std::lock_guard lock(mu_);
  write_err_ = ec;
  write_budget_ = after;
}

std::string ScriptedConn::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

size_t ScriptedConn::Consumed() const { return pos_; }

bool ScriptedConn::Passed(const std::atomic<net::Clock::rep>& d) {
  auto t = net::TimePoint(net::Clock::duration(d.load(std::memory_order_acquire)));
  return t != net::kNoDeadline && net::Clock::now() >= t;
}

asio::awaitable<std::error_code> ScriptedConn::WaitEnd() {
  for (;;) {
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (Passed(rd_)) co_return make_error_code(NetErrc::timeout);
    auto d = net::TimePoint(net::Clock::duration(rd_.load(std::memory_order_acquire)));
    wait_.expires_at(d == net::kNoDeadline ? net::TimePoint::max() : d);
    co_await wait_.async_wait(use_nothrow);
    // Our own Close or a new deadline cancels the timer too; only the
    // caller's cancellation ends the read as cancelled.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return make_error_code(std::errc::operation_canceled);
  }
}

asio::awaitable<net::IoResult> ScriptedConn::Read(std::span<uint8_t> b) {
  if (Closed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
  if (Passed(rd_)) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
  if (b.empty()) co_return net::IoResult{};
  if (pos_ == input_.size()) {
    if (opt_.end) co_return net::IoResult{0, opt_.end};
    co_return net::IoResult{0, co_await WaitEnd()};
  }
  size_t n = std::min(b.size(), input_.size() - pos_);
  const auto& chunks = opt_.chunks;
  while (chunk_ < chunks.size() && chunks[chunk_] == 0) ++chunk_;
  if (chunk_ < chunks.size()) {
    n = std::min(n, chunks[chunk_] - chunk_used_);
    chunk_used_ += n;
    if (chunk_used_ == chunks[chunk_]) {
      ++chunk_;
      chunk_used_ = 0;
    }
  }
  std::copy_n(input_.data() + pos_, n, b.data());
  pos_ += n;
  co_return net::IoResult{n, {}};
}

asio::awaitable<net::IoResult> ScriptedConn::Write(std::span<const uint8_t> b) {
  if (Closed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
  if (Passed(wr_)) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
  std::lock_guard lock(mu_);
  size_t n = b.size();
  if (write_err_) n = std::min(n, write_budget_);
  written_.append(reinterpret_cast<const char*>(b.data()), n);
  if (n < b.size()) co_return net::IoResult{n, write_err_};
  if (write_err_) write_budget_ -= n;
  co_return net::IoResult{n, {}};
}

std::error_code ScriptedConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed);
  if (auto self = weak_from_this().lock()) {
    asio::post(ex_, [self] { static_cast<ScriptedConn&>(*self).wait_.cancel(); });
  } else {
    wait_.cancel();
  }
  return {};
}

void ScriptedConn::SetReadDeadline(net::TimePoint t) {
  rd_.store(t.time_since_epoch().count(), std::memory_order_release);
  if (auto self = weak_from_this().lock()) {
    asio::post(ex_, [self] { static_cast<ScriptedConn&>(*self).wait_.cancel(); });
  } else {
    wait_.cancel();
  }
}

void ScriptedConn::SetWriteDeadline(net::TimePoint t) {
  wr_.store(t.time_since_epoch().count(), std::memory_order_release);
}

}  // namespace veltrane::testing
