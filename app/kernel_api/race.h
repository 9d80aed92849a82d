// Racing a task against a timer or a stop signal with Asio's || operator.
// The operator needs default-constructible results, which Expected is not,
// so the racing task's result travels in an optional.
#pragma once

#include "app/runtime/asio.h"

#include <chrono>
#include <optional>

namespace tamrix::kernel_api {

template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Sleeps d; true, so it can stand in a race.
inline asio::awaitable<bool> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

}  // namespace tamrix::kernel_api
