// The multiplexer put to work: a client that opens one stream per proxied
// connection on a handshaken sudoku stream, a server that yields each
// stream with its decoded target, and a dialer that keeps one shared
// client warm, replaces it when its session ends and retries with a
// bounded back-off.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/transport/sudoku/multiplex/session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::sudoku::multiplex {

class MultiplexClient {
 public:
  explicit MultiplexClient(std::shared_ptr<Session> s) : sess_(std::move(s)) {}
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, std::string target);
  Error Close();
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }
  const std::shared_ptr<Session>& SessionForTest() const { return sess_; }
  // Wakes w when the session ends (at once when there is none).
  void Subscribe(const std::shared_ptr<runtime::Waker>& w);

 private:
  std::shared_ptr<Session> sess_;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

// Sends the start message on a handshaken stream, waits for a tunnel that
// is still opening, and starts the client session on it.
asio::awaitable<Result<MultiplexClientPtr>> StartMultiplexClient(Context::Ptr ctx, net::ConnPtr conn,
                                                                 SessionOptions opt = {});

class MultiplexServer {
 public:
  explicit MultiplexServer(std::shared_ptr<Session> s) : sess_(std::move(s)) {}
  struct Incoming {
    net::ConnPtr conn;
    std::string target;
  };
  // A stream whose target does not decode is closed and its error
  // returned; the session stays up, so the caller may accept again.
  asio::awaitable<Result<Incoming>> AcceptTCP();
  Error Close();
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }
  const std::shared_ptr<Session>& SessionForTest() const { return sess_; }

 private:
  std::shared_ptr<Session> sess_;
};

Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(net::ConnPtr conn, SessionOptions opt = {});

// A new carrier that has completed the client handshake.
using MultiplexBaseDialer = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;
// Waits the back-off; false when the context ended first. Tests inject it.
using MultiplexRetryWait = std::function<asio::awaitable<bool>(Context::Ptr ctx, std::chrono::milliseconds d)>;

inline constexpr std::chrono::milliseconds kMultiplexRetryFirst{250};
inline constexpr std::chrono::milliseconds kMultiplexRetryMax{5000};

class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
 public:
  struct Options {
    MultiplexRetryWait Wait;      // empty: a timer
    SessionOptions Session;
    // Where the maintenance task runs; empty: the executor of the first
    // successful Dial.
    asio::any_io_executor Executor;
  };
  MultiplexDialer(MultiplexBaseDialer base, Options opt) : dialBase_(std::move(base)), opt_(std::move(opt)) {}
  ~MultiplexDialer();

  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, std::string target);
  // Stops the dialer without waiting: the maintenance task sees its context
  // cancelled (and the dialer closed) at its next step and ends on its own
  // executor, dropping its reference to the dialer there. So the owner may
  // release the dialer right after Close.
  Error Close();
  // Close, then returns once the maintenance task has ended and released
  // its reference (at once when none was started).
  asio::awaitable<void> Shutdown();
  asio::awaitable<void> Maintain(Context::Ptr ctx);

  MultiplexClientPtr ClientForTest();

 private:
  asio::awaitable<Result<MultiplexClientPtr>> getOrCreateClient(Context::Ptr ctx);
  asio::awaitable<Result<MultiplexClientPtr>> createClient(Context::Ptr ctx);
  void discardClient(const MultiplexClientPtr& c);
  void startMaintaining(const asio::any_io_executor& ex);
  asio::awaitable<bool> waitRetry(Context::Ptr ctx, std::chrono::milliseconds d);

  MultiplexBaseDialer dialBase_;
  Options opt_;
  std::mutex mu_;
  bool creating_ = false;
  std::shared_ptr<CloseSignal> createDone_;
  Context::CancelFunc createStop_;
  MultiplexClientPtr client_;
  Context::CancelFunc maintainStop_;
  std::shared_ptr<CloseSignal> maintainDone_;
  bool closed_ = false;
};

Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexBaseDialer base, MultiplexDialer::Options opt = {});

}  // namespace veltrane::sudoku::multiplex
