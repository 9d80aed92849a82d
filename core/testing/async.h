// Test helpers for coroutines and loopback connections.
#pragma once

#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <optional>
#include <stdexcept>
#include <utility>

namespace veltrane::testing {

// Runs the awaitable on io until it finishes and returns its value; an
// exception inside is rethrown here. T need not be default-constructible.
// On the time limit it throws while the task is still suspended on io: the
// task writes its result into state it shares, never into this frame, so a
// later run of io (a teardown, the next test) resumes it harmlessly.
template <typename T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  struct State {
    std::optional<T> out;
    std::exception_ptr err;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  auto wrap = [](asio::awaitable<T> a, std::shared_ptr<State> s) -> asio::awaitable<void> {
    s->out.emplace(co_await std::move(a));
  };
  asio::co_spawn(io, wrap(std::move(aw), st), [st](std::exception_ptr e) {
    st->err = e;
    st->done = true;
  });
  io.restart();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!st->done && std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  io.restart();  // leave io usable for the caller's own run/poll
  if (!st->done) {
    throw std::runtime_error("coroutine did not finish in time (" + std::to_string(limit.count()) + " s)");
  }
  if (st->err) std::rethrow_exception(st->err);
  return std::move(*st->out);
}

inline void RunCo(asio::io_context& io, asio::awaitable<void> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto wrap = [](asio::awaitable<void> a) -> asio::awaitable<int> {
    co_await std::move(a);
    co_return 0;
  };
  auto w = wrap(std::move(aw));
  RunCo<int>(io, std::move(w), limit);
}

// Starts the awaitable on io (which another thread runs) and returns a
// future of its value; the future holds nothing when it threw.
template <typename T>
std::future<std::optional<T>> StartCo(asio::io_context& io, asio::awaitable<T> aw) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto f = p->get_future();
  auto boxed = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  asio::co_spawn(io, boxed(std::move(aw)), [p](std::exception_ptr, std::optional<T> v) { p->set_value(std::move(v)); });
  return f;
}

// Suspends the calling coroutine for d.
inline asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Whether done() holds within limit, asked every 10 ms.
// done must outlive the wait: pass a named function, as g++ 12 may destroy
// a temporary of a co_await expression twice.
inline asio::awaitable<bool> Eventually(const std::function<bool()>& done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) co_await SleepFor(std::chrono::milliseconds(10));
  co_return done();
}

// Everything c gives until its end or an error.
inline asio::awaitable<std::string> ReadToEnd(net::Conn& c) {
  std::string out;
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await c.Read(b);
    out.append(b.begin(), b.begin() + static_cast<long>(r.n));
    if (r.ec) break;
  }
  co_return out;
}

// A connected pair of loopback TCP connections on io.
struct TcpPair {
  std::shared_ptr<net::TcpConn> client;
  std::shared_ptr<net::TcpConn> server;
};
TcpPair MakeTcpPair(asio::io_context& io);

}  // namespace veltrane::testing
