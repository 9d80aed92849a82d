#include "core/listener/base/listen.h"

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/settings.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/log/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>

namespace veltrane::listener {
namespace {

std::mutex g_pick_mu;
ExecutorPicker g_pick;

runtime::Workers& DefaultWorkers() {
  static runtime::Workers* w = [] {
    auto* ws = new runtime::Workers();  // lives as long as the process
    ws->Start();
    return ws;
  }();
  return *w;
}

template <typename T, typename Call>
Result<T> Open(const asio::any_io_executor& ex, const constant::InboundListenConfig* lc, Call&& viaCoroutine,
               Result<T> (adapter::inbound::ListenConfig::*direct)(const asio::any_io_executor&, std::string_view,
                                                                   std::string_view) const,
               std::string_view network, std::string_view address) {
  if (lc == nullptr) {
    adapter::inbound::ListenConfig fresh;
    return (fresh.*direct)(ex, network, address);
  }
  if (auto* own = dynamic_cast<const adapter::inbound::ListenConfig*>(lc)) return (own->*direct)(ex, network, address);
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto fut = done->get_future();
  auto run = [](Call call, std::shared_ptr<std::promise<Result<T>>> p) -> asio::awaitable<void> {
    p->set_value(co_await call());
  };
  asio::co_spawn(ex, run(std::forward<Call>(viaCoroutine), done), asio::detached);
  return fut.get();
}

}  // namespace

adapter::inbound::Additions DefaultAdditions(std::string inName) {
  return {adapter::inbound::WithInName(std::move(inName)), adapter::inbound::WithSpecialRules("")};
}

void SetExecutorPicker(ExecutorPicker pick) {
  std::lock_guard lock(g_pick_mu);
  g_pick = std::move(pick);
}

asio::any_io_executor PickExecutor() {
  {
    std::lock_guard lock(g_pick_mu);
    if (g_pick) return g_pick();
  }
  return DefaultWorkers().Next();
}

Result<net::ListenerPtr> ListenTCP(const asio::any_io_executor& ex, const constant::InboundListenConfig* lc,
                                   std::string_view address) {
  auto* mlc = const_cast<constant::InboundListenConfig*>(lc);
  std::string at(address);
  return Open<net::ListenerPtr>(
      ex, lc, [mlc, at]() { return mlc->Listen(Context::Background(), "tcp", at); },
      &adapter::inbound::ListenConfig::ListenOn, "tcp", address);
}

Result<net::PacketConnPtr> ListenUDP(const asio::any_io_executor& ex, const constant::InboundListenConfig* lc,
                                     std::string_view address) {
  auto* mlc = const_cast<constant::InboundListenConfig*>(lc);
  std::string at(address);
  return Open<net::PacketConnPtr>(
      ex, lc, [mlc, at]() { return mlc->ListenPacket(Context::Background(), "udp", at); },
      &adapter::inbound::ListenConfig::ListenPacketOn, "udp", address);
}

Result<net::ListenerPtr> ListenPlainTCP(const asio::any_io_executor& ex, std::string_view address) {
  return dialer::ListenConfig{}.Listen(ex, "tcp", address);
}

Result<net::PacketConnPtr> ListenPlainUDP(const asio::any_io_executor& ex, std::string_view address) {
  return dialer::ListenConfig{}.ListenPacket(ex, "udp", address);
}

void SyncWith(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(ex, [done] { done->set_value(); });
  // A stopped executor never runs it; do not hang the caller for that.
  fut.wait_for(std::chrono::seconds(5));
}

asio::awaitable<void> RetryBackoff::Wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, next_);
  next_ = std::min(next_ * 2, kMax);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

asio::awaitable<void> acceptLoop(net::ListenerPtr l, ClosedFlag closed, std::function<void(net::ConnPtr)> handle) {
  RetryBackoff backoff;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (closed->load(std::memory_order_acquire)) co_return;
      co_await backoff.Wait();
      if (closed->load(std::memory_order_acquire)) co_return;
      continue;
    }
    backoff.Reset();
    // Small protocol replies must not wait for the peer's delayed ACK.
    if (auto tcp = net::FindUpstream<net::TcpConn>(*c)) {
      int one = 1;
      ::setsockopt(tcp->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    handle(std::move(*c));
  }
}

}  // namespace

void StartAcceptLoop(const asio::any_io_executor& ex, net::ListenerPtr l, ClosedFlag closed,
                     std::function<void(net::ConnPtr)> handle, std::string name) {
  runtime::Spawn(ex, acceptLoop(std::move(l), std::move(closed), std::move(handle)), std::move(name));
}

std::optional<AuthStorePtr> AdmitClient(const net::Address& remote, const AuthStorePtr& store, bool applyPolicy) {
  if (!applyPolicy) return store;
  // Despite its name the check answers true for a client that may connect.
  if (!adapter::inbound::IsRemoteAddrDisAllowed(remote)) return std::nullopt;
  if (adapter::inbound::SkipAuthRemoteAddr(remote)) return EmptyAuthStore();
  return store;
}

}  // namespace veltrane::listener
