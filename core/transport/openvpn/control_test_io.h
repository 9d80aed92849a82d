// Test scaffolding: coroutines that wait for the test, the multiplexer's
// control side under the test's control, and a way to keep a spawned
// coroutine's result.
#pragma once

#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/mux.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace veltrane::transport::openvpn::testing {

// Coroutines that wait until the test moves something on.
class Wakeups {
 public:
  explicit Wakeups(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> Wait() {
    auto w = std::make_shared<runtime::Waker>(ex_);
    waiters_.push_back(w);
    co_await w->Wait();
  }
  void WakeAll() {
    auto ws = std::move(waiters_);
    for (auto& w : ws) w->Wake();
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<runtime::Waker>> waiters_;
};

// The multiplexer's control side: reads wait for pushed packets, writes
// are recorded and, while held, wait until let go or cancelled.
class ScriptedControlIO : public ControlIO {
 public:
  explicit ScriptedControlIO(asio::any_io_executor ex) : ex_(ex), wakeups_(std::move(ex)) {}
  void Push(Packet p) {
    in_.push_back(std::move(p));
    wakeups_.WakeAll();
  }
  void Hold(bool h) {
    hold_ = h;
    wakeups_.WakeAll();
  }
  std::vector<Packet> written;
  bool initial = false;

  asio::awaitable<Result<Packet>> ReadPacket(Context::Ptr ctx) override {
    auto h = ctx->AfterFunc(ex_, [this] { wakeups_.WakeAll(); });
    for (;;) {
      if (!in_.empty()) {
        Packet p = std::move(in_.front());
        in_.pop_front();
        h->Stop();
        co_return p;
      }
      if (ctx->Done()) co_return ctx->Err();
      co_await wakeups_.Wait();
    }
  }
  asio::awaitable<Error> WritePacket(Context::Ptr ctx, std::span<const uint8_t> p) override {
    auto h = ctx->AfterFunc(ex_, [this] { wakeups_.WakeAll(); });
    while (hold_ && !ctx->Done()) co_await wakeups_.Wait();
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
  asio::any_io_executor ex_;
  Wakeups wakeups_;
  std::deque<Packet> in_;
  bool hold_ = false;
};

template <typename T>
asio::awaitable<void> Into(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  T r = co_await std::move(aw);
  out->emplace(std::move(r));
}

}  // namespace veltrane::transport::openvpn::testing
