// The part of the engine's and the application's precompiled headers that
// both share: the standard, Asio and fmt headers nearly every file uses,
// and the Asio specialisations nearly every file instantiates.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane::pch_detail {

// Never called. Its body makes the precompiled header's build instantiate
// what almost every file uses (the type-erased executor made from an
// io_context's, timers, co_spawn with detached, the common awaits), so
// that the files find these specialisations done.
inline boost::asio::awaitable<void> Instantiate(boost::asio::io_context& io) {
  namespace a = boost::asio;
  a::any_io_executor ex = io.get_executor();
  a::any_io_executor copy = ex;
  a::steady_timer t(ex);
  a::steady_timer t2(io);
  co_await t.async_wait(a::use_awaitable);
  boost::system::error_code ec;
  co_await t.async_wait(a::redirect_error(a::use_awaitable, ec));
  auto [ec2] = co_await t.async_wait(a::as_tuple(a::use_awaitable));
  (void)ec2;
  co_await a::dispatch(ex, a::use_awaitable);
  co_await a::post(ex, a::use_awaitable);
  auto self = co_await a::this_coro::executor;
  a::co_spawn(self, Instantiate(io), a::detached);
  a::co_spawn(copy, Instantiate(io), a::detached);
}

}  // namespace veltrane::pch_detail
