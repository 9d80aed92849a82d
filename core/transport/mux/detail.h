// Pieces the session implementations share; not for use outside the unit.
#pragma once

#include "core/common/runtime/asio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace veltrane::transport::mux::detail {

// Wakes every task waiting on it; waiters check their condition again.
// Only used on the session's executor, so no wake-up is lost between a
// check and the wait.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  void Notify() { t_.cancel(); }
  // False when the waiting task itself was cancelled.
  asio::awaitable<bool> Wait() {
    boost::system::error_code ec;
    co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer t_;
};

template <typename T>
asio::awaitable<std::optional<T>> Boxed(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs a on ex (the session's) and hands its value back on the caller's
// executor; T need not be default-constructible.
template <typename T>
asio::awaitable<T> On(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto boxed = Boxed(std::move(a));
  auto r = co_await asio::co_spawn(ex, std::move(boxed), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace veltrane::transport::mux::detail
