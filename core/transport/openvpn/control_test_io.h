// Test scaffolding: the multiplexer's control side under the test's
// control, and a way to keep a spawned coroutine's result.
#pragma once

#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/mux.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace veltrane::transport::openvpn::testing {

// The multiplexer's control side under the test's control.
class ScriptedControlIO : public ControlIO {
 public:
  explicit ScriptedControlIO(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void Push(Packet p) {
    in_.push_back(std::move(p));
    Wake();
  }
  void Hold(bool h) {
    hold_ = h;
    Wake();
  }
  std::vector<Packet> written;
  bool initial = false;

  asio::awaitable<Result<Packet>> ReadPacket(Context::Ptr ctx) override {
    auto h = ctx->AfterFunc(ex_, [this] { Wake(); });
    for (;;) {
      if (!in_.empty()) {
        Packet p = std::move(in_.front());
        in_.pop_front();
        h->Stop();
        co_return p;
      }
      if (ctx->Done()) co_return ctx->Err();
      co_await Wait();
    }
  }
  asio::awaitable<Error> WritePacket(Context::Ptr ctx, std::span<const uint8_t> p) override {
    auto h = ctx->AfterFunc(ex_, [this] { Wake(); });
    while (hold_ && !ctx->Done()) co_await Wait();
    h->Stop();
    if (ctx->Done()) co_return Error(NetErrc::closed);
    written.emplace_back(p.begin(), p.end());
    co_return Error();
  }
  asio::awaitable<Error> WritePacketAllowActiveStop(Context::Ptr ctx, std::span<const uint8_t> p) override {
    return WritePacket(std::move(ctx), p);
  }
  void markInitialPacketReceived() override { initial = true; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }

 private:
  asio::awaitable<void> Wait() {
    auto w = std::make_shared<runtime::Waker>(ex_);
    waiters_.push_back(w);
    co_await w->Wait();
  }
  void Wake() {
    auto ws = std::move(waiters_);
    for (auto& w : ws) w->Wake();
  }
  asio::any_io_executor ex_;
  std::deque<Packet> in_;
  std::vector<std::shared_ptr<runtime::Waker>> waiters_;
  bool hold_ = false;
};

template <typename T>
asio::awaitable<void> Into(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  T r = co_await std::move(aw);
  out->emplace(std::move(r));
}

}  // namespace veltrane::transport::openvpn::testing
