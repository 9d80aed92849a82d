#include "core/common/maphash/maphash.h"
#include "core/component/nat/nat.h"
#include "core/log/log.h"
#include "core/tunnel/format.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/match.h"
#include "core/tunnel/packet_sender.h"
#include "core/tunnel/queue.h"
#include "core/tunnel/reply.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::PacketAdapterPtr;

constexpr auto kDialTimeout = 5s;
constexpr auto kUDPTimeout = 60s;

std::atomic<runtime::Workers*> g_workers{nullptr};

void handleUDPConn(const PacketAdapterPtr& packet, const asio::any_io_executor& ex);

// The worker context of the calling thread among the lent workers, found
// once per thread and checked on each call (a test may lend other workers).
thread_local asio::io_context* t_worker = nullptr;

asio::io_context* CallingWorker() {
  runtime::Workers* w = g_workers.load(std::memory_order_acquire);
  if (w == nullptr) return nullptr;
  if (t_worker != nullptr && t_worker->get_executor().running_in_this_thread()) return t_worker;
  for (size_t i = 0; i < w->Size(); ++i) {
    if (w->Context(i).get_executor().running_in_this_thread()) return t_worker = &w->Context(i);
  }
  return nullptr;
}

// For callers that are not on a worker: datagrams spread by key over
// bounded queues, one per worker, so a flow still stays on one worker.
struct Queues {
  maphash::Seed seed = maphash::MakeSeed();
  std::vector<std::unique_ptr<BoundedQueue<PacketAdapterPtr>>> queues;
  std::unique_ptr<runtime::Workers> own;  // when the engine lent none
};

asio::awaitable<void> Worker(BoundedQueue<PacketAdapterPtr>* q) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<PacketAdapterPtr> p = co_await q->Next();
    if (!p) co_return;
    handleUDPConn(*p, ex);
  }
}

Queues& Q() {
  static Queues* q = [] {
    auto* q = new Queues();
    const size_t n = UDPQueueCount();
    runtime::Workers* w = g_workers.load();
    if (!w) {
      q->own = std::make_unique<runtime::Workers>(n);
      q->own->Start();
      w = q->own.get();
    }
    for (size_t i = 0; i < n; ++i) {
      q->queues.push_back(std::make_unique<BoundedQueue<PacketAdapterPtr>>(kUDPQueueSize));
      runtime::Spawn(w->At(i % w->Size()), Worker(q->queues.back().get()), "udp worker");
    }
    return q;
  }();
  return *q;
}

// "%T" of a reply's source address for the warning.
std::string_view KindName(const net::Address& a) {
  switch (a.kind()) {
    case net::Address::Kind::kTCP:
      return "TCPAddr";
    case net::Address::Kind::kUDP:
      return "UDPAddr";
    case net::Address::Kind::kUnix:
      return "UnixAddr";
    case net::Address::Kind::kSocks:
      return "SocksAddr";
    case net::Address::Kind::kCustom:
      return "CustomAddr";
    default:
      return "nil";
  }
}

asio::awaitable<void> handleUDPToLocal(constant::WriteBackProxyPtr wb, constant::PacketConnPtr conn,
                                       constant::PacketSenderPtr sender, std::string key, net::Address fallback) {
  for (;;) {
    conn->SetReadDeadline(net::Clock::now() + kUDPTimeout);
    net::Datagram dg = co_await conn->WaitReadFrom();
    if (dg.ec) break;

    netip::AddrPort from;
    if (dg.from.kind() == net::Address::Kind::kUDP && dg.from.IP().IsValid()) {
      from = dg.from.AddrPort();
    } else if (!dg.from.IsValid() || dg.from.kind() == net::Address::Kind::kUDP) {
      from = fallback.AddrPort();
      log::Warnln(
          "server return a nil *net.UDPAddr, force replace to ({}), this may be caused by a wrongly implemented server",
          fallback.String());
    } else {
      from = fallback.AddrPort();
      log::Warnln(
          "server return a [{}]({}) which isn't a *net.UDPAddr, force replace to ({}), this may be caused by a wrongly "
          "implemented server",
          KindName(dg.from), dg.from.String(), fallback.String());
    }
    from.addr = sender->RestoreReadFrom(from.addr.Unmap()).Unmap();

    const net::Address source = net::Address::UDP(from);
    auto w = co_await wb->WriteBack(dg.payload.Bytes(), source);
    dg.payload = buf::Buffer();
    if (!w) break;
  }
  sender->Close();
  conn->Close();
  processNatTable().Delete(key);
}

asio::awaitable<void> udpSetup(PacketAdapterPtr first, constant::PacketSenderPtr sender, std::string key) {
  const constant::MetadataPtr origin = first->Metadata();
  const constant::MetadataPtr m = origin->Clone();
  auto fail = [&] {
    sender->Close();
    processNatTable().Delete(key);
  };

  if (Error err = sender->DoSniff(*m)) {
    log::Warnln("[UDP] DoSniff error: {}", err);
    fail();
    co_return;
  }
  (void)preHandleMetadata(*m);
  auto resolved = co_await resolveMetadata(m);
  if (!resolved) {
    log::Warnln("[UDP] Parse metadata failed: {}", resolved.error());
    fail();
    co_return;
  }
  const constant::ProxyPtr proxy = resolved->proxy;
  const constant::RulePtr rule = resolved->rule;
  const constant::MetadataPtr dial = constant::Pure(m);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  std::function<asio::awaitable<Result<constant::PacketConnPtr>>(Context::Ptr)> attempt =
      [proxy, dial](Context::Ptr c) { return proxy->ListenPacketContext(std::move(c), dial); };
  std::function<void(const Error&, DialFailure)> report = [m, rule, proxy](const Error& err, DialFailure how) {
    logMetadataErr(*m, rule.get(), *proxy, err, how);
  };
  Result<constant::PacketConnPtr> pc = co_await retry<constant::PacketConnPtr>(ctx, attempt, report);
  if (!pc) {
    cancel();
    fail();
    co_return;
  }

  logMetadata(*m, rule.get(), **pc);
  auto tracker = statistic::NewUDPTracker(*pc, &statistic::DefaultManager(), m, rule.get(), 0, 0, true);
  sender->AddMapping(*origin, *dial);
  constant::WriteBackProxyPtr wb = nat::NewWriteBackProxy(first);
  const net::Address fallback = net::Address::UDP({dial->DstIP.Unmap(), dial->DstPort});
  const constant::PacketConnPtr tracked = tracker;
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, handleUDPToLocal(wb, tracked, sender, key, fallback), "udp reply reader");
  co_await sender->Process(tracked, wb);
  cancel();
}

// Datagrams that come while the tunnel loads wait for it, as connections
// do, in their order and up to the admit wait; then each goes on to the
// worker that read it. A bounded number: past it, or past the wait, a
// datagram is dropped with a line that says why.
constexpr size_t kMaxHeld = 256;

struct Held {
  PacketAdapterPtr packet;
  asio::any_io_executor ex;
  std::chrono::steady_clock::time_point until;
};

struct HeldQueue {
  std::mutex mu;
  std::deque<Held> q;
  bool draining = false;
  WarnLimiter warn{std::chrono::seconds(5)};
};

HeldQueue& HQ() {
  static auto* h = new HeldQueue();
  return *h;
}

void DropHeld(const PacketAdapterPtr& packet, std::string_view why) {
  packet->Drop();
  const constant::Metadata& m = *packet->Metadata();
  if (!HQ().warn.Allow(m.SourceAddress(), std::chrono::steady_clock::now())) return;
  log::Warnln("[UDP] {} --> {} dropped: {}", m.SourceDetail(), m.RemoteAddress(), why);
}

asio::awaitable<void> DrainHeld() {
  HeldQueue& h = HQ();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool more = true; more;) {
    timer.expires_after(5ms);
    (void)co_await timer.async_wait(use_nothrow);
    std::vector<Held> ready, expired;
    {
      std::lock_guard lk(h.mu);
      const auto now = std::chrono::steady_clock::now();
      std::deque<Held> keep;
      for (Held& e : h.q) {
        if (isHandle(e.packet->Metadata()->Type)) {
          ready.push_back(std::move(e));
        } else if (now >= e.until) {
          expired.push_back(std::move(e));
        } else {
          keep.push_back(std::move(e));
        }
      }
      h.q.swap(keep);
      more = !h.q.empty();
      h.draining = more;
    }
    for (Held& e : ready) {
      asio::post(e.ex, [p = std::move(e.packet), ex = e.ex] { handleUDPConn(p, ex); });
    }
    for (Held& e : expired) {
      DropHeld(e.packet,
               fmt::format("the tunnel did not start within {} ms (inbound-handshake-timeout)", AdmitWait().count()));
    }
  }
}

void HoldUntilAdmitted(const PacketAdapterPtr& packet, const asio::any_io_executor& ex) {
  HeldQueue& h = HQ();
  bool held = false, start = false;
  {
    std::lock_guard lk(h.mu);
    if (h.q.size() < kMaxHeld) {
      h.q.push_back({packet, ex, std::chrono::steady_clock::now() + AdmitWait()});
      held = true;
      start = !std::exchange(h.draining, true);
    }
  }
  if (!held) {
    DropHeld(packet, fmt::format("the tunnel is not running yet and {} datagrams already wait for it", kMaxHeld));
    return;
  }
  if (start) runtime::Spawn(ex, DrainHeld(), "udp held datagrams");
}

void handleUDPConn(const PacketAdapterPtr& packet, const asio::any_io_executor& ex) {
  const constant::MetadataPtr m = packet->Metadata();
  if (!isHandle(m->Type)) {
    HoldUntilAdmitted(packet, ex);
    return;
  }
  if (!m->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", MetadataGoString(*m));
    return;
  }
  fixMetadata(*m);
  {
    constant::Metadata trial = *m;
    if (Error err = preHandleMetadata(trial)) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: {}", err);
      return;
    }
  }

  const std::string& key = packet->Key();
  auto [sender, loaded] = processNatTable().GetOrCreate(key, [&packet]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = newPacketSender();
    if (TablesPtr t = LoadTables(); t->sniffingEnable && t->sniffer && t->sniffer->Enable()) {
      s = t->sniffer->UDPSniff(packet, s);
    }
    return s;
  });
  if (!loaded) runtime::Spawn(ex, udpSetup(packet, sender, key), "udp nat entry");
  sender->Send(packet);
}

}  // namespace

size_t UDPQueueCount() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

void UseWorkers(runtime::Workers* workers) { g_workers.store(workers); }

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  PacketAdapterPtr p = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  // On a worker the flow is handled where it was read: its entry, proxied
  // socket and reply reader live there, with no hand-off per datagram.
  if (asio::io_context* io = CallingWorker()) {
    handleUDPConn(p, io->get_executor());
    return;
  }
  Queues& q = Q();
  const std::string& key = p->Key();
  const size_t i = maphash::HashBytes(q.seed, key.data(), key.size()) % q.queues.size();
  if (!q.queues[i]->TryPush(p)) p->Drop();
}

}  // namespace veltrane::tunnel
