// The realtime task's parts shared by its files: the loop and its outcomes.
// The session is a template over the WebSocket stream (realtime_session.h),
// instantiated for each stream type in a file of its own (realtime_ws.cpp,
// realtime_wss.cpp): together in one file they took over a minute to
// compile.
#pragma once

#include "app/auth/refresh.h"
#include "app/events/emitter.h"
#include "app/logging/log.h"
#include "app/subscription/availability.h"
#include "app/subscription/fetch_error.h"
#include "app/subscription/realtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tamrix::subscription::realtime_loop {

using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::string_view kTimedOut = "realtime WebSocket operation timed out";

inline void Info(const std::string &m) { log::Info(kRealtimeTarget, m); }
inline void Warn(const std::string &m) { log::Warn(kRealtimeTarget, m); }
inline void Debug(const std::string &m) { log::Debug(kRealtimeTarget, m); }

struct Frame {
  enum class Kind { Text, Binary, Ping, Pong, Close, Eof, Error } kind;
  std::string data;
};

// An error text, or none when the operation finished in time.
template <typename T>
asio::awaitable<Expected<T, std::string>> WithTimeout(std::shared_ptr<runtime::Clock> clock,
                                                      asio::awaitable<Expected<T, std::string>> op) {
  auto r = co_await (std::move(op) || runtime::SleepValue(clock, 10s));
  if (r.index() == 1) co_return Fail(std::string(kTimedOut));
  co_return std::move(std::get<0>(r));
}

enum class End { Stop, Reconnect, Finish, ConnectFailed };

inline End ConnectFailed(const std::string &url, const std::string &why) {
  Warn("realtime: WS connect to " + url + " failed: " + why);
  return End::ConnectFailed;
}

struct CallOutcome {
  enum class Kind { Ok, Unauthorized, Transient, Stopped } kind = Kind::Ok;
  std::string text;
};

class Loop {
 public:
  explicit Loop(RealtimeInputs in) : in_(std::move(in)) {}

  asio::awaitable<void> Run();

 private:
  // The service call with one token refresh after a 401.
  template <typename T, typename MakeOp>
  asio::awaitable<CallOutcome> ServiceCall(MakeOp make, std::string_view on_401, T *out);
  asio::awaitable<bool> Backoff(bool after_session);
  template <typename WS>
  asio::awaitable<End> Session(std::shared_ptr<WS> ws, const RealtimeConfig &cfg);
  template <typename WS>
  asio::awaitable<Expected<void, std::string>> Send(std::shared_ptr<WS> ws, std::string text, bool *stopped);
  asio::awaitable<End> Connect(const RealtimeConfig &cfg, const std::string &url);
  // The stream over plain TCP (ws://) and over TLS (wss://), each in its own
  // file.
  asio::awaitable<End> OpenPlain(tcp::resolver::results_type found, std::string host_header, std::string target,
                                 const RealtimeConfig &cfg, const std::string &url);
  asio::awaitable<End> OpenSecure(tcp::resolver::results_type found, std::string host_header, std::string target,
                                  const RealtimeConfig &cfg, const std::string &url);
  // The TCP connect, TLS for a secure stream, the handshake, then the session.
  template <typename WS>
  asio::awaitable<End> OpenAndRun(std::shared_ptr<WS> ws, tcp::resolver::results_type found, std::string host_header,
                                  std::string target, const RealtimeConfig &cfg, const std::string &url);
  asio::awaitable<void> SetConnected(bool v) {
    if (auto app = in_.app.lock()) {
      auto op = SetPushConnectedAndEmit(app, v);
      co_await std::move(op);
    }
  }
  void SpawnRefresh(WatchdogTrigger t);

  RealtimeInputs in_;
  uint32_t attempt_ = 0;
  bool probe_ = false;
};

template <typename T, typename MakeOp>
asio::awaitable<CallOutcome> Loop::ServiceCall(MakeOp make, std::string_view on_401, T *out) {
  if (!in_.store) co_return CallOutcome{CallOutcome::Kind::Transient, "no session store"};
  auto session = LoadSessionForFetch(*in_.store);
  if (!session) {
    auto kind = session.error().kind == FetchError::Kind::Unauthorized ? CallOutcome::Kind::Unauthorized
                                                                       : CallOutcome::Kind::Transient;
    co_return CallOutcome{kind, session.error().message};
  }
  auto first = co_await runtime::UntilStopped(in_.stop, make(session->access_token));
  if (!first) co_return CallOutcome{CallOutcome::Kind::Stopped, {}};
  if (*first) {
    *out = std::move(**first);
    co_return CallOutcome{};
  }
  const http::ApiError &e = first->error();
  if (e.kind() != http::ApiError::Kind::Server || e.status() != 401) {
    co_return CallOutcome{CallOutcome::Kind::Transient, e.Debug()};
  }
  Info(std::string(on_401));
  auto refreshed = co_await runtime::UntilStopped(in_.stop, RefreshForFetch(*in_.store, in_.client));
  if (!refreshed) co_return CallOutcome{CallOutcome::Kind::Stopped, {}};
  if (!*refreshed) {
    auto kind = refreshed->error().kind == FetchError::Kind::Unauthorized ? CallOutcome::Kind::Unauthorized
                                                                          : CallOutcome::Kind::Transient;
    co_return CallOutcome{kind, refreshed->error().message};
  }
  auto second = co_await runtime::UntilStopped(in_.stop, make((*refreshed)->access_token));
  if (!second) co_return CallOutcome{CallOutcome::Kind::Stopped, {}};
  if (!*second) co_return CallOutcome{CallOutcome::Kind::Transient, second->error().Debug()};
  *out = std::move(**second);
  co_return CallOutcome{};
}

}  // namespace tamrix::subscription::realtime_loop
