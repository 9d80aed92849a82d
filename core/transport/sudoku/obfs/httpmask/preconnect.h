// Connections to the tunnel server opened ahead of the requests that will
// need them: while a shared tunnel client authorizes a session it prepares
// a few, and the HTTP transport takes one of them before dialling anew.
// Prepared connections live 4 s; at most 64 exist in the process.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/sudoku/obfs/httpmask/client.h"

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace veltrane::sudoku::httpmask {

// Counts the connections being prepared or sitting prepared.
class PreconnectLimiter {
 public:
  explicit PreconnectLimiter(size_t slots) : slots_(slots) {}
  // The process-wide limiter of 64.
  static const std::shared_ptr<PreconnectLimiter>& Global();
  // A slot, or false when all are taken (never waits).
  bool TryAcquire();
  void Release();
  size_t InUse() const { return used_.load(); }

 private:
  const size_t slots_;
  std::atomic<size_t> used_{0};
};

class PreparedConnPool : public std::enable_shared_from_this<PreparedConnPool> {
 public:
  using PrepareFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;
  static constexpr std::chrono::seconds kLifetime{4};

  // limiter: none means unlimited.
  PreparedConnPool(std::shared_ptr<PreconnectLimiter> limiter, std::shared_ptr<TunnelClock> clock);

  // Brings ready + pending up to target (a level, not an increment) with
  // tasks on ex running prepare under ctx; done runs once they have all
  // finished, at once when none starts.
  void Fill(const asio::any_io_executor& ex, Context::Ptr ctx, int target, PrepareFunc prepare,
            std::function<void()> done);
  // The oldest prepared connection of ex that is still in its time; null
  // when there is none and none is pending (waits while some are); the
  // context's error when it ends first.
  asio::awaitable<Result<net::ConnPtr>> Take(asio::any_io_executor ex, Context::Ptr ctx);
  // For good: later fills start nothing.
  void Close();
  // Closes the prepared connections; the pool stays usable.
  void ClearIdle();

  size_t Ready() const;
  int Pending() const;

 private:
  struct Entry {
    net::ConnPtr conn;
    asio::any_io_executor ex;
    net::TimePoint expiresAt;
    uint64_t id = 0;
    std::shared_ptr<runtime::Waker> expiry;
  };
  static asio::awaitable<void> prepareOne(std::shared_ptr<PreparedConnPool> self, asio::any_io_executor ex,
                                          Context::Ptr ctx, PrepareFunc prepare,
                                          std::shared_ptr<std::atomic<int>> left, std::function<void()> done);
  static asio::awaitable<void> expire(std::shared_ptr<PreparedConnPool> self, uint64_t id, net::TimePoint at,
                                      std::shared_ptr<runtime::Waker> w);
  void changedLocked();
  std::deque<Entry> takeAllLocked();
  void drop(std::deque<Entry> entries);

  std::shared_ptr<PreconnectLimiter> limiter_;
  std::shared_ptr<TunnelClock> clock_;
  mutable std::mutex mu_;
  std::deque<Entry> ready_;
  int pending_ = 0;
  bool closed_ = false;
  uint64_t nextID_ = 0;
  std::list<std::shared_ptr<runtime::Waker>> waiters_;
};

}  // namespace veltrane::sudoku::httpmask
