#include "core/common/net/adapters.h"
#include "core/common/net/relay.h"
#include "core/common/net/sync.h"
#include "core/common/net/tcp.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/tunnel/format.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/match.h"
#include "core/tunnel/reply.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;

// How long the tunnel waits for a client's first bytes while it matches.
constexpr auto kPeekTimeout = 200ms;
// The budget of all dial attempts of one connection.
constexpr auto kDialTimeout = 5s;

// What the handler, the peek task and the dial attempts share. The peek
// lock keeps two of them off the inbound buffer at once.
struct Shared {
  std::shared_ptr<net::BufferedConn> conn;
  net::AsyncMutex peekMu;
  // At most the inbound buffer's size: 32 bits leave the peek state room
  // beside it, so this, which every relay keeps, does not grow.
  int32_t earlyLen = 0;
  // Whether the client's first bytes are peeked for: over a socket, only a
  // dial whose handshake goes out with them starts the peek.
  enum class Peek : uint8_t { kNone, kWanted, kStarted } peek = Peek::kNone;
};

asio::awaitable<void> PeekTask(std::shared_ptr<Shared> sh, net::Clock::time_point by) {
  sh->conn->SetReadDeadline(by);
  (void)co_await sh->conn->Peek(1);
  sh->conn->SetReadDeadline(net::kNoDeadline);
  sh->peekMu.Unlock();
}

// Starts the peek for the client's first bytes, once, waiting until by. A
// window already over still reads what has come.
void StartPeek(const std::shared_ptr<Shared>& sh, const asio::any_io_executor& ex, net::Clock::time_point by) {
  if (sh->peek != Shared::Peek::kWanted || !sh->peekMu.TryLock()) return;
  sh->peek = Shared::Peek::kStarted;
  runtime::Spawn(ex, PeekTask(sh, std::max(by, net::Clock::now() + 1ms)), "tunnel peek");
}

bool ThroughReject(const constant::Conn& c) {
  const auto& chains = c.Chains();
  return std::find(chains.begin(), chains.end(), "REJECT") != chains.end();
}

asio::awaitable<Result<constant::ConnPtr>> DialAttempt(Context::Ptr ctx, constant::ProxyPtr proxy,
                                                       constant::MetadataPtr dial, std::shared_ptr<Shared> sh,
                                                       net::Clock::time_point peekBy) {
  auto r = co_await proxy->DialContext(ctx, dial);
  if (!r) co_return r.error();
  constant::ConnPtr remote = std::move(*r);
  if (!net::NeedHandshake(remote)) co_return remote;

  // The handshake goes out with the first write: send the client's bytes
  // buffered so far with it (waiting for the peek to end first).
  StartPeek(sh, co_await asio::this_coro::executor, peekBy);
  if (std::error_code ec = co_await sh->peekMu.Lock()) co_return Error(ec);
  net::AsyncLockGuard held(sh->peekMu);
  const size_t n = sh->conn->Buffered();
  net::PeekResult early = co_await sh->conn->Peek(static_cast<int64_t>(n));
  net::IoResult w = co_await remote->Write(early.bytes);
  if (w.ec) {
    remote->Close();
    // A rejected destination is not worth another attempt.
    if (ThroughReject(*remote)) co_return remote;
    co_return Error(w.ec);
  }
  sh->earlyLen = static_cast<int32_t>(n);
  (void)co_await sh->conn->Discard(static_cast<int64_t>(n));
  co_return remote;
}

// One warning per proxy in this window about servers that sent nothing.
constexpr auto kReplyWarnWindow = 5s;

// Runs on every way out of the handler, in this order.
struct Cleanup {
  // What the end of the relay is judged with.
  constant::MetadataPtr metadata;
  constant::ProxyPtr proxy;
  std::chrono::steady_clock::time_point relayStart;
  std::shared_ptr<Shared> peekHeld;
  std::shared_ptr<statistic::tcpTracker> tracker;
  Context::CancelFunc cancel;
  net::ConnPtr inbound;
  ~Cleanup() {
    if (peekHeld) peekHeld->peekMu.Unlock();
    if (tracker) tracker->Close();
    if (cancel) cancel();
    if (inbound) inbound->Close();
  }
};

// Everything before the relay, in a frame of its own that is gone before
// the relay's long wait; what the relay keeps is in *cleanup. Null when the
// connection ends here.
asio::awaitable<std::shared_ptr<statistic::tcpTracker>> Prepare(std::shared_ptr<context::ConnContext> cc,
                                                                Cleanup* cleanup) {
  const std::shared_ptr<net::BufferedConn> conn = cc->Conn();
  const constant::MetadataPtr m = cc->Metadata();

  if (!co_await Admitted(m->Type)) {
    log::Warnln("[TCP] {} --> {} closed: the tunnel did not start within {} ms (inbound-handshake-timeout)",
                m->SourceDetail(), m->RemoteAddress(), AdmitWait().count());
    co_return nullptr;
  }
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataGoString(*m));
    co_return nullptr;
  }

  fixMetadata(*m);
  bool preHandleFailed = false;
  if (Error err = preHandleMetadata(*m)) {
    log::Debugln("[Metadata PreHandle] error: {}", err);
    preHandleFailed = true;
  }

  conn->ResetPeeked();
  if (TablesPtr t = LoadTables(); t->sniffingEnable && t->sniffer && t->sniffer->Enable()) {
    bool found = co_await t->sniffer->TCPSniff(conn, m);
    if (found) preHandleFailed = false;
  }
  if (preHandleFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up", m->SourceDetail(),
                 m->RemoteAddress());
    co_return nullptr;
  }

  auto sh = std::make_shared<Shared>();
  sh->conn = conn;
  const auto peekBy = net::Clock::now() + kPeekTimeout;
  if (!conn->Peeked()) {
    sh->peek = Shared::Peek::kWanted;
    // Over a socket the set-up's end takes what came meanwhile (FillReady);
    // any other inbound is peeked all through the set-up.
    if (!conn->Reader() || !conn->Reader()->ReadsSocket()) {
      StartPeek(sh, co_await asio::this_coro::executor, peekBy);
    }
  }

  auto resolved = co_await resolveMetadata(m);
  if (!resolved) {
    log::Warnln("[Metadata] parse failed: {}", resolved.error());
    co_return nullptr;
  }
  const constant::ProxyPtr proxy = resolved->proxy;
  const constant::RulePtr rule = resolved->rule;
  cleanup->metadata = m;
  cleanup->proxy = proxy;

  // A hosts entry decides the address; the proxy then dials it, not the
  // name, while the log line and the tracker keep the name.
  // The address is the one the walk matched with (hostsAddress keeps it).
  constant::MetadataPtr dial = m;
  if (auto ip = hostsAddress(*m)) {
    auto enhancer = resolver::GlobalEnhancer.Load();
    if (!(enhancer && enhancer->IsFakeIP(*ip))) {
      m->DstIP = *ip;
      m->DNSMode = constant::DNSMode::kHosts;
      if (ip->IsValid()) {
        dial = m->Clone();
        dial->Host.clear();
      }
    }
  }

  // Its timer stays on this worker.
  auto worker = co_await asio::this_coro::executor;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout, worker);
  cleanup->cancel = cancel;
  std::function<asio::awaitable<Result<constant::ConnPtr>>(Context::Ptr)> attempt =
      [proxy, dial, sh, peekBy](Context::Ptr c) { return DialAttempt(std::move(c), proxy, dial, sh, peekBy); };
  std::function<void(const Error&, DialFailure)> report = [m, rule, proxy](const Error& err, DialFailure how) {
    logMetadataErr(*m, rule.get(), *proxy, err, how);
  };
  Result<constant::ConnPtr> remote = co_await retry<constant::ConnPtr>(ctx, attempt, report);
  if (!remote) co_return nullptr;
  // The dial is over (a fast-open connect has a context of its own): its
  // context and timer go now rather than with the relay.
  cancel();
  cleanup->cancel = nullptr;

  logMetadata(*m, rule.get(), **remote);
  auto tracker =
      statistic::NewTCPTracker(*remote, &statistic::DefaultManager(), m, rule.get(), sh->earlyLen, 0, true);
  cleanup->tracker = tracker;

  // Wake a peek still waiting and keep the buffer to the relay from now on.
  const bool peeked = sh->peek == Shared::Peek::kStarted;
  if (peeked) conn->SetReadDeadline(net::Clock::now());
  if (std::error_code ec = co_await sh->peekMu.Lock()) co_return nullptr;
  cleanup->peekHeld = sh;
  if (peeked) {
    conn->SetReadDeadline(net::kNoDeadline);
  } else {
    // What the client sent during the dial goes first, as a peek would
    // have held it: a connection that makes its handshake on its first
    // read or write then has the client's bytes at once.
    conn->FillReady();
  }
  co_return tracker;
}

// The adapter that dialled: the groups' choices followed down.
constant::ProxyPtr Leaf(constant::ProxyPtr p, const constant::Metadata& m) {
  for (int i = 0; p && i < 16; ++i) {
    auto next = p->Unwrap(m, false);
    if (!next) break;
    p = std::move(next);
  }
  return p;
}

// Makes the coming close of c's TCP socket a reset (SO_LINGER 0), so the
// client sees a failure rather than an empty answer.
void ResetOnClose(const net::ConnPtr& c) {
  auto tcp = net::FindUpstream<net::TcpConn>(c);
  if (!tcp || tcp->Closed()) return;
  const linger reset{1, 0};
  ::setsockopt(tcp->NativeHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Warns, once per proxy in each window, about a proxy's server that sent
// nothing back to a client that asked; what is an empty text.
void WarnSilentServer(const Cleanup& c, const statistic::tcpTracker& remote, const std::string& what) {
  if (what.empty() || remote.Chains().empty()) return;
  // Only adapters with a server of their own: DIRECT and the like pass the
  // destination's silence on as it is.
  auto leaf = Leaf(c.proxy, *c.metadata);
  if (!leaf || leaf->Addr().empty()) return;
  const std::string& name = remote.Chains().front();
  static WarnLimiter limiter(kReplyWarnWindow);
  if (!limiter.Allow(name, std::chrono::steady_clock::now())) return;
  log::Warnln("[TCP] {} --> {}: {}{}", c.metadata->SourceDetail(), c.metadata->RemoteAddress(), name, what);
}

// One relayed connection from its set-up to its end, in the handler's frame
// or, for a relay nobody waits for, on the heap until the relay's end.
struct Session {
  Cleanup cleanup;
  std::shared_ptr<statistic::tcpTracker> tracker;
  net::RelayResult result;

  // Everything before the relay; true when the connection goes on to it.
  asio::awaitable<bool> Prepare(std::shared_ptr<context::ConnContext> cc) {
    cleanup.inbound = cc->Conn();
    auto prepared = tunnel::Prepare(std::move(cc), &cleanup);
    tracker = co_await std::move(prepared);
    if (!tracker) co_return false;
    tracker->SetInbound(cleanup.inbound);
    cleanup.relayStart = std::chrono::steady_clock::now();
    // A server that stays silent may never end its side: judged when the
    // client gives up. (One pointer: no allocation for the function.)
    result.toRightEnded = [this](const net::RelayResult&) {
      const auto& info = tracker->Info();
      WarnSilentServer(cleanup, *tracker,
                       NoReply(info->UploadTotal.Load(), info->DownloadTotal.Load(),
                               std::chrono::steady_clock::now() - cleanup.relayStart));
    };
    result.toLeftEnding = [this](const net::RelayResult& r) {
      if (RefusedReply(r)) ResetOnClose(cleanup.inbound);
    };
    co_return true;
  }

  // After the relay, both connections closed.
  void End() { WarnSilentServer(cleanup, *tracker, ReplyFailure(result, tracker->Info()->UploadTotal.Load())); }
};

}  // namespace

asio::awaitable<void> handleTCPConnContext(std::shared_ptr<context::ConnContext> cc) {
  Session s;
  if (!co_await s.Prepare(std::move(cc))) co_return;
  co_await net::Relay(s.cleanup.inbound, s.tracker, &s.result);
  s.End();
}

asio::awaitable<void> startTCPConnContext(std::shared_ptr<context::ConnContext> cc) {
  auto s = std::make_shared<Session>();
  if (!co_await s->Prepare(std::move(cc))) co_return;
  auto ex = co_await asio::this_coro::executor;
  net::ConnPtr left = s->cleanup.inbound;
  net::ConnPtr right = s->tracker;
  net::RelayResult* result = &s->result;
  net::StartRelay(ex, std::move(left), std::move(right), result, [s] { s->End(); });
}

}  // namespace veltrane::tunnel
