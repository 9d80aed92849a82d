// A per-direction deadline for readiness waits on sockets.
#pragma once

#include "core/common/net/conn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

namespace veltrane::net {

// One direction's deadline: a timer that interrupts a readiness wait.
class DeadlineWait {
 public:
  // ex is the owner's executor, which must outlive this object.
  explicit DeadlineWait(const asio::any_io_executor& ex) : ex_(&ex) {}
  void Set(TimePoint t) { deadline_.store(t.time_since_epoch().count(), std::memory_order_release); }
  TimePoint Get() const { return TimePoint(Clock::duration(deadline_.load(std::memory_order_acquire))); }
  bool Passed() const {
    auto d = Get();
    return d != kNoDeadline && Clock::now() >= d;
  }
  // Waits for the socket to become ready in direction w, bounded by the
  // deadline and by the caller's cancellation.
  asio::awaitable<std::error_code> WaitReady(asio::ip::tcp::socket& s, asio::socket_base::wait_type w);
  asio::awaitable<std::error_code> WaitReady(asio::ip::udp::socket& s, asio::socket_base::wait_type w);
  // The same wait reporting to handler(std::error_code) instead of resuming
  // a coroutine, so an idle copy driven by callbacks keeps no frame; the
  // handler must keep the owner of this object alive.
  template <typename Handler>
  void AsyncWaitReady(asio::ip::tcp::socket& s, asio::socket_base::wait_type w, Handler&& handler);
  // Re-arms a wait in progress after the deadline changed (on the executor).
  void Rearm();

 private:
  void Arm();
  void Disarm();
  template <typename Socket>
  asio::awaitable<std::error_code> WaitOn(Socket& s, asio::socket_base::wait_type w);
  std::atomic<Clock::rep> deadline_{0};
  const asio::any_io_executor* ex_;
  // Made on the first deadline (most connections never set one) and
  // dropped at a wait with none set. Shared
  // only so its handler can tell the owner is gone: an expiry already
  // queued when the owner is destroyed still runs, cancel() or not.
  std::shared_ptr<asio::steady_timer> timer_;
  TimePoint armed_ = kNoDeadline;  // when the pending timer fires
  asio::cancellation_signal sig_;
  bool waiting_ = false;
  bool timed_out_ = false;
  uint64_t gen_ = 0;
};

// Asio's code as the engine's: end of stream and closed sockets become
// NetErrc, the rest keep their system meaning (operation_aborted compares
// equal to std::errc::operation_canceled).
std::error_code NormalizeError(const boost::system::error_code& ec);

template <typename Handler>
void DeadlineWait::AsyncWaitReady(asio::ip::tcp::socket& s, asio::socket_base::wait_type w, Handler&& handler) {
  if (Passed()) {
    asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(make_error_code(NetErrc::timeout)); });
    return;
  }
  waiting_ = true;
  timed_out_ = false;
  ++gen_;
  Arm();
  s.async_wait(w, asio::bind_cancellation_slot(sig_.slot(), [this, h = std::forward<Handler>(handler)](
                                                                const boost::system::error_code& ec) mutable {
    waiting_ = false;
    ++gen_;
    Disarm();
    h(ec == asio::error::operation_aborted && timed_out_ ? make_error_code(NetErrc::timeout) : NormalizeError(ec));
  }));
}

}  // namespace veltrane::net
