#include "core/dns/wait.h"

namespace veltrane::dns {

asio::awaitable<bool> AwaitEvent(std::shared_ptr<runtime::AsyncEvent> ev, Context::Ptr ctx) {
  if (ev->IsSet()) co_return true;
  ctx = OrBackground(std::move(ctx));
  if (ctx->Done()) co_return ev->IsSet();
  auto ex = co_await asio::this_coro::executor;
  {
    // The context's end cancels the wait through the slot.
    CancelOnDone cancel(ctx, ex);
    auto wait = ev->Wait();
    co_await asio::co_spawn(ex, std::move(wait), asio::bind_cancellation_slot(cancel.slot(), use_nothrow));
  }
  co_return ev->IsSet();
}

}  // namespace veltrane::dns
