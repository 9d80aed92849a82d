#include "core/common/net/adapters.h"

#include <exception>

namespace veltrane::net {
namespace {

std::error_code CodeOf(const Error& err) {
  if (auto c = err.Code()) return c;
  return std::make_error_code(std::errc::protocol_error);
}

void Finish(const std::shared_ptr<EarlyConn::State>& st, Error err) {
  st->err = std::move(err);
  st->success.store(!st->err, std::memory_order_release);
  st->done.Set();
}

asio::awaitable<void> RunResponse(std::shared_ptr<EarlyConn::State> st) {
  auto err = co_await st->fn();
  Finish(st, std::move(err));
}

}  // namespace

EarlyConn::EarlyConn(ConnPtr c, ResponseFunc res) : WrapperConn(std::move(c)), st_(std::make_shared<State>()) {
  st_->fn = std::move(res);
}

bool EarlyConn::Success() const { return st_->success.load(std::memory_order_acquire); }

ConnPtr NewEarlyConn(ConnPtr c, ResponseFunc res) { return std::make_shared<EarlyConn>(std::move(c), std::move(res)); }

asio::awaitable<Error> EarlyConn::Response() {
  auto st = st_;
  if (!st->started.exchange(true, std::memory_order_acq_rel)) {
    // A task of its own: a reader that gives up waiting does not cut the
    // response short, and the next reader still gets its outcome.
    asio::co_spawn(conn_->GetExecutor(), RunResponse(st), [st](std::exception_ptr ep) {
      if (!ep) return;
      std::string what = "early connection response failed";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      Finish(st, Error::New(what));
    });
  }
  if (auto ec = co_await st->done.Wait()) co_return Error(ec);
  co_return st->err;
}

asio::awaitable<IoResult> EarlyConn::Read(std::span<uint8_t> b) {
  if (Success()) return conn_->Read(b);
  return ReadAfterResponse(b);
}

asio::awaitable<IoResult> EarlyConn::ReadAfterResponse(std::span<uint8_t> b) {
  if (auto err = co_await Response()) co_return IoResult{0, CodeOf(err)};
  co_return co_await conn_->Read(b);
}

asio::awaitable<std::error_code> EarlyConn::ReadBuffer(buf::Buffer& b) {
  if (Success()) return conn_->ReadBuffer(b);
  return ReadBufferAfterResponse(b);
}

asio::awaitable<std::error_code> EarlyConn::ReadBufferAfterResponse(buf::Buffer& b) {
  if (auto err = co_await Response()) co_return CodeOf(err);
  co_return co_await conn_->ReadBuffer(b);
}

bool NeedHandshake(const ConnPtr& c) {
  for (ConnPtr cur = c; cur;) {
    if (auto v = cur->NeedHandshake()) return *v;
    ConnPtr next = cur->Upstream();
    if (!next) next = cur->NetConn();
    cur = std::move(next);
  }
  return false;
}

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<const void> owner) {
  return std::make_shared<RefConn>(std::move(c), std::move(owner));
}

asio::awaitable<IoResult> RefConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  co_return co_await conn_->Read(b);
}

asio::awaitable<IoResult> RefConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  co_return co_await conn_->Write(b);
}

asio::awaitable<std::error_code> RefConn::ReadBuffer(buf::Buffer& b) {
  auto self = shared_from_this();
  co_return co_await conn_->ReadBuffer(b);
}

asio::awaitable<std::error_code> RefConn::WriteBuffer(buf::Buffer b) {
  auto self = shared_from_this();
  co_return co_await conn_->WriteBuffer(std::move(b));
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, Address peer) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(peer));
}

asio::awaitable<IoResult> BindPacketConn::Read(std::span<uint8_t> b) {
  auto r = co_await pc_->ReadFrom(b);
  co_return IoResult{r.n, r.ec};
}

asio::awaitable<IoResult> BindPacketConn::Write(std::span<const uint8_t> b) {
  auto ec = co_await pc_->WriteTo(b, peer_);
  co_return IoResult{ec ? 0 : b.size(), ec};
}

Address BindPacketConn::LocalAddr() const {
  auto a = pc_->LocalAddr();
  if (a.IsValid()) return a;
  return Address::UDP({netip::IPAddr::V4(0, 0, 0, 0), 0});
}

ConnPtr NewDeadlineConn(const ConnPtr& c) {
  // Any link a read may reach directly counts: a deadline connection that is
  // idle is replaceable itself, and must not get a second layer.
  for (ConnPtr cur = c; cur;) {
    if (cur->HonoursDeadlines()) return c;
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  return deadline::NewConn(c);
}

}  // namespace veltrane::net
