#include "core/listener/base/listen.h"

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/settings.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/log/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include <sys/resource.h>

namespace veltrane::listener {
namespace {

std::atomic<runtime::Workers*> g_workers{nullptr};

runtime::Workers& Workers() {
  if (auto* w = g_workers.load(std::memory_order_acquire)) return *w;
  static runtime::Workers* w = [] {
    auto* ws = new runtime::Workers();  // lives as long as the process
    ws->Start();
    return ws;
  }();
  return *w;
}

template <typename T>
using ViaCoroutine = asio::awaitable<Result<T>> (constant::InboundListenConfig::*)(Context::Ptr, std::string,
                                                                                   std::string);
template <typename T>
using Group = Result<std::vector<T>> (adapter::inbound::ListenConfig::*)(std::span<const asio::any_io_executor>,
                                                                         std::string_view, std::string_view) const;

template <typename T>
asio::awaitable<void> listenVia(constant::InboundListenConfig* lc, ViaCoroutine<T> via, std::string network,
                                std::string address, std::shared_ptr<std::promise<Result<T>>> done) {
  auto ctx = Context::Background();
  done->set_value(co_await (lc->*via)(ctx, std::move(network), std::move(address)));
}

// Through the engine's own configuration every executor gets its socket; a
// foreign one is asked through its coroutine for one socket.
template <typename T>
Result<std::vector<T>> Open(const Executors& exs, const constant::InboundListenConfig* lc, ViaCoroutine<T> via,
                            Group<T> group, std::string_view network, std::string_view address) {
  if (lc == nullptr) return (adapter::inbound::ListenConfig().*group)(exs.List(), network, address);
  if (auto* own = dynamic_cast<const adapter::inbound::ListenConfig*>(lc)) {
    return (own->*group)(exs.List(), network, address);
  }
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto fut = done->get_future();
  asio::co_spawn(exs.At(0),
                 listenVia<T>(const_cast<constant::InboundListenConfig*>(lc), via, std::string(network),
                              std::string(address), done),
                 asio::detached);
  auto one = fut.get();
  if (!one) return one.error();
  return std::vector<T>{std::move(*one)};
}

}  // namespace

adapter::inbound::Additions DefaultAdditions(std::string inName) {
  return {adapter::inbound::WithInName(std::move(inName)), adapter::inbound::WithSpecialRules("")};
}

void UseWorkers(runtime::Workers* workers) { g_workers.store(workers, std::memory_order_release); }

Executors WorkerExecutors() {
  auto& w = Workers();
  std::vector<asio::any_io_executor> exs;
  exs.reserve(w.Size());
  for (size_t i = 0; i < w.Size(); ++i) exs.push_back(w.At(i));
  return Executors(std::move(exs));
}

asio::any_io_executor PickExecutor() { return Workers().Next(); }

Result<std::vector<net::ListenerPtr>> ListenTCP(const Executors& exs, const constant::InboundListenConfig* lc,
                                                std::string_view address) {
  return Open<net::ListenerPtr>(exs, lc, &constant::InboundListenConfig::Listen,
                                &adapter::inbound::ListenConfig::ListenGroupOn, "tcp", address);
}

Result<std::vector<net::PacketConnPtr>> ListenUDP(const Executors& exs, const constant::InboundListenConfig* lc,
                                                  std::string_view address) {
  return Open<net::PacketConnPtr>(exs, lc, &constant::InboundListenConfig::ListenPacket,
                                  &adapter::inbound::ListenConfig::ListenPacketGroupOn, "udp", address);
}

Result<std::vector<net::ListenerPtr>> ListenPlainTCP(const Executors& exs, std::string_view address) {
  return dialer::ListenConfig{}.ListenGroup(exs.List(), "tcp", address);
}

Result<std::vector<net::PacketConnPtr>> ListenPlainUDP(const Executors& exs, std::string_view address) {
  return dialer::ListenConfig{}.ListenPacketGroup(exs.List(), "udp", address);
}

net::TimePoint HandshakeDeadline() { return net::Clock::now() + adapter::inbound::HandshakeTimeout(); }

void BeginHandshake(net::Conn& c) { c.SetDeadline(HandshakeDeadline()); }

void EndHandshake(net::Conn& c) { c.SetDeadline(net::kNoDeadline); }

std::string InNameOf(const adapter::inbound::Additions& additions) {
  constant::Metadata m;
  adapter::inbound::ApplyAdditions(m, additions);
  return m.InName;
}

void LogRefusedLogin(std::string_view protocol, std::string_view inName, const net::Address& from,
                     std::string_view why) {
  log::Infoln("[{}] inbound {} refused a login from {}: {}", protocol, inName, from.String(), why);
}

asio::awaitable<void> HoldUntilDeadline(net::ConnPtr c) {
  // A stream without deadlines of its own (a kcptun smux stream) is bounded
  // here; on a socket its handshake deadline ends the read first.
  auto bound = std::make_shared<asio::steady_timer>(c->GetExecutor(), adapter::inbound::HandshakeTimeout());
  bound->async_wait([c](const boost::system::error_code& ec) {
    if (!ec) c->Close();
  });
  std::vector<uint8_t> sink(4096);
  for (;;) {
    auto r = co_await c->Read(sink);
    if (r.ec || r.n == 0) break;
  }
  bound->cancel();
  c->Close();
}

void SyncWith(const Executors& exs) {
  std::vector<std::future<void>> waits;
  for (const auto& ex : exs.List()) {
    if (auto* io = ex.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) continue;
    auto done = std::make_shared<std::promise<void>>();
    waits.push_back(done->get_future());
    asio::post(ex, [done] { done->set_value(); });
  }
  // A stopped executor never runs it; do not hang the caller for that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& w : waits) w.wait_until(until);
}

asio::awaitable<void> RetryBackoff::Wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, next_);
  next_ = std::min(next_ * 2, kMax);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

// Without descriptors every accept fails at once and the connections wait
// in the backlog; the per-connection warnings of dials name no cause.
void NoteAcceptFailure(const Error& err, const net::Listener& l) {
  const auto ec = err.Code();
  if (ec != std::errc::too_many_files_open && ec != std::errc::too_many_files_open_in_system) return;
  static std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = last.load(std::memory_order_relaxed);
  if (seen != std::numeric_limits<int64_t>::min() && now - seen < 60) return;
  if (!last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  log::Errorln("accept on {} failed: {}; the open-files limit (RLIMIT_NOFILE) is {}", l.Addr().String(),
               err.Message(), static_cast<uint64_t>(lim.rlim_cur));
}

asio::awaitable<void> acceptUntilClosed(net::ListenerPtr l, ClosedFlag closed,
                                        std::function<void(net::ConnPtr)> handle) {
  RetryBackoff backoff;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (closed->load(std::memory_order_acquire)) co_return;
      NoteAcceptFailure(c.error(), *l);
      co_await backoff.Wait();
      if (closed->load(std::memory_order_acquire)) co_return;
      continue;
    }
    backoff.Reset();
    // Small protocol replies must not wait for the peer's delayed ACK.
    if (auto tcp = net::FindUpstream<net::TcpConn>(*c)) tcp->SetNoDelay();
    handle(std::move(*c));
  }
}

}  // namespace

void StartAcceptLoop(const asio::any_io_executor& ex, net::ListenerPtr l, ClosedFlag closed,
                     std::function<void(net::ConnPtr)> handle, std::string name) {
  runtime::Spawn(ex, acceptUntilClosed(std::move(l), std::move(closed), std::move(handle)), std::move(name));
}

std::optional<AuthStorePtr> AdmitClient(const net::Address& remote, const AuthStorePtr& store, bool applyPolicy) {
  if (!applyPolicy) return store;
  // Despite its name the check answers true for a client that may connect.
  if (!adapter::inbound::IsRemoteAddrDisAllowed(remote)) return std::nullopt;
  if (adapter::inbound::SkipAuthRemoteAddr(remote)) return EmptyAuthStore();
  return store;
}

}  // namespace veltrane::listener
