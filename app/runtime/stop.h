// A one-shot stop signal: fired by Send or by dropping the sender, seen by
// any number of receiver copies. UntilStopped races a wait against it and
// looks at the stop first, so the stop wins a tie.
#pragma once

#include "app/runtime/sync.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>

namespace tamrix::runtime {

class StopReceiver {
 public:
  bool Stopped() const { return n_.Closed(); }
  asio::awaitable<void> Wait() {
    while (!n_.Closed()) co_await n_.WaitPast(n_.Version());
  }

 private:
  friend std::pair<class StopSender, StopReceiver> MakeStop();
  explicit StopReceiver(Notifier n) : n_(std::move(n)) {}
  Notifier n_;
};

class StopSender {
 public:
  StopSender(StopSender&& o) noexcept : n_(o.n_), armed_(std::exchange(o.armed_, false)) {}
  StopSender& operator=(StopSender&&) = delete;
  StopSender(const StopSender&) = delete;
  ~StopSender() { Send(); }
  void Send() {
    if (!armed_) return;
    armed_ = false;
    n_.Close();
  }

 private:
  friend std::pair<StopSender, StopReceiver> MakeStop();
  explicit StopSender(Notifier n) : n_(std::move(n)) {}
  Notifier n_;
  bool armed_ = true;
};

inline std::pair<StopSender, StopReceiver> MakeStop() {
  Notifier n;
  return {StopSender(n), StopReceiver(n)};
}

namespace detail {
inline asio::awaitable<int> StopWait(StopReceiver rx) {
  co_await rx.Wait();
  co_return 0;
}
}  // namespace detail

// The value of op, or none when the stop came first or at the same time.
template <typename T>
asio::awaitable<std::optional<T>> UntilStopped(StopReceiver rx, asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (rx.Stopped()) co_return std::nullopt;
  auto stop = detail::StopWait(rx);
  auto r = co_await (std::move(stop) || std::move(op));
  if (r.index() == 0 || rx.Stopped()) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

}  // namespace tamrix::runtime
