// Runs a coroutine to its end on an event loop of its own, for code off the
// engine's workers that has to wait for a request (rule and geodata
// downloads, the updaters). The coroutine's context ends after timeout; the
// loop itself gives up 10 s later.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>

namespace veltrane {

// fn(Context::Ptr) returns an awaitable of Error or of a Result; what names
// the work in the two errors of its own ("<what> failed" when the coroutine
// throws, "<what> did not finish").
template <class F>
auto RunToEnd(std::chrono::seconds timeout, std::string_view what, F&& fn) ->
    typename std::invoke_result_t<F&, Context::Ptr>::value_type {
  using R = typename std::invoke_result_t<F&, Context::Ptr>::value_type;
  asio::io_context io;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  std::optional<R> out;
  bool done = false;
  auto run = [&](Context::Ptr c) -> asio::awaitable<void> { out.emplace(co_await fn(std::move(c))); };
  asio::co_spawn(io, run(ctx), [&](std::exception_ptr e) {
    done = true;
    if (e && !out) out.emplace(Error::Format("{} failed", what));
  });
  const auto limit = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
  cancel();
  io.poll();
  if (!out) return R(Error::Format("{} did not finish", what));
  return std::move(*out);
}

}  // namespace veltrane
