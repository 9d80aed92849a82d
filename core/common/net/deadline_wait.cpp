#include "core/common/net/deadline_wait.h"

namespace veltrane::net {

std::error_code NormalizeError(const boost::system::error_code& ec) {
  if (!ec) return ec;
  if (ec == asio::error::eof) return make_error_code(NetErrc::eof);
  if (ec == asio::error::bad_descriptor) return make_error_code(NetErrc::closed);
  return ec;
}

void DeadlineWait::Arm() {
  auto d = Get();
  if (d == kNoDeadline) {
    // Most connections have a deadline only for their handshake: the
    // timer goes once one is cleared rather than lasting as long as they.
    Disarm();
    timer_.reset();
    return;
  }
  if (!timer_) timer_ = std::make_shared<asio::steady_timer>(*ex_);
  timer_->expires_at(d);
  armed_ = d;
  uint64_t gen = gen_;
  timer_->async_wait([this, gen, alive = std::weak_ptr<asio::steady_timer>(timer_)](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;  // cancelled, or the owner is gone
    if (waiting_ && gen == gen_) {
      armed_ = kNoDeadline;
      // A deadline moved later while armed is followed from here.
      if (!Passed()) return Arm();
      timed_out_ = true;
      sig_.emit(asio::cancellation_type::terminal);
    }
  });
}

void DeadlineWait::Disarm() {
  armed_ = kNoDeadline;
  if (timer_) timer_->cancel();
}

void DeadlineWait::Rearm() {
  if (!waiting_) return;
  if (Passed()) {
    ++gen_;
    Disarm();
    timed_out_ = true;
    sig_.emit(asio::cancellation_type::terminal);
    return;
  }
  // A flow that pushes its idle deadline on every datagram would otherwise
  // reprogram the timer each time: a timer due no later than the new
  // deadline stays, and looks again when it fires.
  auto d = Get();
  if (armed_ != kNoDeadline && d != kNoDeadline && armed_ <= d) return;
  ++gen_;
  Disarm();
  Arm();
}

template <typename Socket>
asio::awaitable<std::error_code> DeadlineWait::WaitOn(Socket& s, asio::socket_base::wait_type w) {
  if (Passed()) co_return make_error_code(NetErrc::timeout);
  // Forward the caller's cancellation to our own signal, which the deadline
  // timer also drives.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto outer = cs.slot();
  if (outer.is_connected()) {
    outer.assign([this](asio::cancellation_type t) { sig_.emit(t); });
  }
  waiting_ = true;
  timed_out_ = false;
  ++gen_;
  Arm();
  auto [ec] = co_await s.async_wait(w, asio::bind_cancellation_slot(sig_.slot(), asio::as_tuple(asio::use_awaitable)));
  waiting_ = false;
  ++gen_;
  Disarm();
  if (outer.is_connected()) outer.clear();
  if (ec == asio::error::operation_aborted && timed_out_) co_return make_error_code(NetErrc::timeout);
  co_return NormalizeError(ec);
}

asio::awaitable<std::error_code> DeadlineWait::WaitReady(asio::ip::tcp::socket& s, asio::socket_base::wait_type w) {
  return WaitOn(s, w);
}

asio::awaitable<std::error_code> DeadlineWait::WaitReady(asio::ip::udp::socket& s, asio::socket_base::wait_type w) {
  return WaitOn(s, w);
}

}  // namespace veltrane::net
