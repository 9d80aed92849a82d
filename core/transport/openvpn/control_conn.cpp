#include "core/transport/openvpn/control_conn.h"

#include <algorithm>

namespace veltrane::transport::openvpn {

ControlConn::ControlConn(asio::any_io_executor ex, std::shared_ptr<ControlChannel> channel)
    : ex_(std::move(ex)), channel_(std::move(channel)) {
  auto [c, cancel] = Context::WithCancel(Context::Background());
  opCtx_ = c;
  opCancel_ = cancel;
}

ControlConn::~ControlConn() {
  if (opCancel_) opCancel_();
}

std::error_code ControlConn::Fail(const Error& e) {
  {
    std::lock_guard lk(mu_);
    lastErr_ = e;
    if (closed_) return make_error_code(NetErrc::closed);
  }
  if (e.IsTimeout()) return make_error_code(NetErrc::timeout);
  if (std::error_code ec = e.Code()) return ec;
  return make_error_code(NetErrc::closed);
}

Error ControlConn::LastError() const {
  std::lock_guard lk(mu_);
  return lastErr_;
}

asio::awaitable<net::IoResult> ControlConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  Context::Ptr ctx;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (!readBuf_.empty()) {
      size_t n = std::min(b.size(), readBuf_.size());
      std::copy_n(readBuf_.begin(), n, b.begin());
      readBuf_.erase(readBuf_.begin(), readBuf_.begin() + static_cast<ptrdiff_t>(n));
      co_return net::IoResult{n, {}};
    }
    ctx = opCtx_;
  }
  for (;;) {
    Result<ControlPacket> p = co_await channel_->read(ctx, false);
    if (!p) co_return net::IoResult{0, Fail(p.error())};
    if (p->opcode != P_CONTROL_V1 || p->payload.empty()) continue;
    size_t n = std::min(b.size(), p->payload.size());
    std::copy_n(p->payload.begin(), n, b.begin());
    if (n < p->payload.size()) {
      std::lock_guard lk(mu_);
      readBuf_.insert(readBuf_.end(), p->payload.begin() + static_cast<ptrdiff_t>(n), p->payload.end());
    }
    co_return net::IoResult{n, {}};
  }
}

asio::awaitable<net::IoResult> ControlConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  std::error_code locked = co_await writeMu_.Lock();
  if (locked) co_return net::IoResult{0, locked};
  runtime::AsyncLockGuard guard(writeMu_);
  Context::Ptr ctx;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    ctx = opCtx_;
  }
  // At most one bare ACK goes out ahead of the TLS data.
  Error err = co_await channel_->SendAck(ctx);
  if (err) co_return net::IoResult{0, Fail(err)};
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
  }
  size_t sent = 0;
  while (sent < b.size()) {
    size_t n = std::min(kControlChunk, b.size() - sent);
    std::vector<uint8_t> piece(b.begin() + static_cast<ptrdiff_t>(sent), b.begin() + static_cast<ptrdiff_t>(sent + n));
    Result<uint32_t> r = co_await channel_->Send(ctx, P_CONTROL_V1, std::move(piece));
    if (!r) co_return net::IoResult{sent, Fail(r.error())};
    sent += n;
  }
  co_return net::IoResult{b.size(), {}};
}

std::error_code ControlConn::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (opCancel_) opCancel_();
  readBuf_.clear();
  channel_->interruptWrite();
  return {};
}

void ControlConn::Reset() {
  std::lock_guard lk(mu_);
  if (opCancel_) opCancel_();
  auto [c, cancel] = Context::WithCancel(Context::Background());
  opCtx_ = c;
  opCancel_ = cancel;
  readBuf_.clear();
  closed_ = false;
}

void ControlConn::UnsafeFeed(std::span<const uint8_t> b) {
  std::lock_guard lk(mu_);
  readBuf_.insert(readBuf_.end(), b.begin(), b.end());
}

}  // namespace veltrane::transport::openvpn
