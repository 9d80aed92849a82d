// Runs a closing step on the executor that owns what it closes, and waits.
#pragma once

#include "core/common/runtime/asio.h"

#include <future>

namespace veltrane::tun {

// Runs fn on ex and returns once it ran; at once when the caller is on ex.
template <typename F>
void RunOn(const asio::any_io_executor& ex, F fn) {
  if (auto* io = ex.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

}  // namespace veltrane::tun
