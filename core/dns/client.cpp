#include "core/dns/client.h"

#include "core/component/resolver/resolver.h"

#include "core/common/runtime/runtime.h"
#include "core/dns/wait.h"
#include "core/log/log.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <random>
#include <tuple>
#include <unordered_map>

namespace veltrane::dns {

using namespace std::chrono_literals;

namespace {

constexpr auto kExchangeTimeout = 5s;
constexpr size_t kDefaultUDPSize = 4096;

bool IsWrapperKey(const std::string& k) {
  return k == "disable-ipv4" || k == "disable-ipv6" || k.rfind("disable-qtype-", 0) == 0 || k == "ecs" ||
         k == "ecs-override";
}

// Equal on every key the filter keeps, in both directions.
template <typename Keep>
bool ParamsEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                 Keep keep) {
  auto covered = [&](const std::map<std::string, std::string>& x, const std::map<std::string, std::string>& y) {
    for (const auto& [k, v] : x) {
      if (!keep(k)) continue;
      auto it = y.find(k);
      if (it == y.end() || it->second != v) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         PreferH3 == o.PreferH3 && Params == o.Params;
}

bool NameServer::transportEqual(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         PreferH3 == o.PreferH3 && ParamsEqual(Params, o.Params, [](const std::string& k) { return !IsWrapperKey(k); });
}

void SplitAddr(std::string_view addr, std::string& host, std::string& port) {
  std::string_view h, p;
  if (netip::SplitHostPort(addr, h, p)) {
    host.assign(h);
    port.assign(p);
  } else {
    host.clear();
    port.clear();
  }
}

bool ParamTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

size_t replyBufferSize(const dnsmsg::Msg& m) {
  if (const dnsmsg::RR* opt = m.Opt()) {
    uint16_t size = dnsmsg::OptUDPSize(*opt);
    if (size >= dnsmsg::MinMsgSize) return size;
  }
  return kDefaultUDPSize;
}

asio::awaitable<Result<dnsmsg::Msg>> exchangeOnConn(net::Conn& conn, const std::vector<uint8_t>& query,
                                                   uint16_t id, size_t udpSize, bool datagram) {
  struct ClearDeadline {
    net::Conn& c;
    ~ClearDeadline() { c.SetDeadline(net::kNoDeadline); }
  } clear{conn};
  conn.SetDeadline(net::Clock::now() + kExchangeTimeout);

  if (datagram) {
    auto w = co_await conn.Write(query);
    if (w.ec) co_return Error(w.ec);
    std::vector<uint8_t> buf(udpSize);
    for (;;) {
      auto r = co_await conn.Read(buf);
      if (r.ec) co_return Error(r.ec);
      auto reply = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), r.n));
      if (!reply) co_return reply.error();
      // A late reply to an earlier query on this socket.
      if (reply->Id != id) continue;
      co_return reply;
    }
  }

  if (query.size() > dnsmsg::MaxMsgSize) co_return dnsmsg::ErrMessageTooLarge;
  std::vector<uint8_t> framed(query.size() + 2);
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  auto w = co_await conn.Write(framed);
  if (w.ec) co_return Error(w.ec);
  uint8_t len[2];
  if (auto ec = co_await net::ReadFull(conn, len)) co_return Error(ec);
  size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  std::vector<uint8_t> body(n);
  if (auto ec = co_await net::ReadFull(conn, body)) co_return Error(ec);
  auto reply = dnsmsg::Unpack(body);
  if (!reply) co_return reply.error();
  if (reply->Id != id) co_return dnsmsg::ErrIdMismatch;
  co_return reply;
}

// ---- the UDP socket pool

// Outstanding queries of one pooled socket, each waiting in its caller's
// frame; the socket's lock guards them (a socket is used where it was
// opened, so the lock is its own executor's alone).
struct exchangeWaiter {
  uint16_t wireId = 0;
  uint16_t callerId = 0;
  uint64_t seq = 0;
  const dnsmsg::Question* question = nullptr;
  std::optional<Result<dnsmsg::Msg>> result;
  // Constructed in place, never assigned: Boost 1.81's assignment of this
  // type is broken.
  std::optional<asio::any_completion_handler<void()>> handler;
  std::shared_ptr<Context::AfterFuncHandle> onEnd;
};

namespace {

// A pooled socket takes new queries this long, so that a changed route or
// a restarted upstream is picked up, and its source port changes.
constexpr auto kSocketAge = 10s;
// How often a socket looks for queries past their time.
constexpr auto kSweep = 250ms;
// Queries in flight on each socket of an executor before another opens.
constexpr size_t kSocketLoad = 256;
constexpr size_t kMaxSockets = 4;

uint64_t NextClientId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// An id for the wire: an answer must carry it, so it is not guessable
// from the caller's.
uint16_t RandomId() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) | rd() | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint16_t>(state >> 24);
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool SameQuestion(const dnsmsg::Msg& reply, const dnsmsg::Question* q) {
  if (q == nullptr) return reply.Question.empty();
  if (reply.Question.size() != 1) return false;
  const dnsmsg::Question& r = reply.Question[0];
  return r.Type == q->Type && r.Class == q->Class && SameName(r.Name, q->Name);
}

}  // namespace

class pooledSocket : public std::enable_shared_from_this<pooledSocket> {
 public:
  explicit pooledSocket(net::ConnPtr c)
      : conn_(std::move(c)), ex_(conn_->GetExecutor()), born_(std::chrono::steady_clock::now()), timer_(ex_) {}

  bool Usable(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    return !retired_ && !closed_ && now - born_ < kSocketAge;
  }
  size_t Load() {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }

  void Start() {
    runtime::Spawn(ex_, read(shared_from_this()), "dns upstream reader");
    runtime::Spawn(ex_, sweep(shared_from_this()), "dns upstream sweep");
  }

  // No new queries; closed once those in flight have ended.
  void Retire() {
    std::unique_lock lk(mu_);
    retired_ = true;
    if (waiting_.empty()) closeLocked(lk);
  }

  asio::awaitable<Result<dnsmsg::Msg>> Exchange(Context::Ptr ctx, const dnsmsg::Msg& m, std::vector<uint8_t> packed) {
    auto self = shared_from_this();
    exchangeWaiter w;
    w.callerId = m.Id;
    if (!m.Question.empty()) w.question = &m.Question[0];
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Error(make_error_code(NetErrc::closed));
      do {
        w.wireId = RandomId();
      } while (waiting_.count(w.wireId) != 0);
      w.seq = nextSeq_++;
      waiting_.emplace(w.wireId, &w);
      deadlines_.emplace_back(std::chrono::steady_clock::now() + kExchangeTimeout, w.wireId, w.seq);
    }
    packed[0] = static_cast<uint8_t>(w.wireId >> 8);
    packed[1] = static_cast<uint8_t>(w.wireId);
    if (ctx->CanEnd()) {
      w.onEnd = ctx->AfterFunc(
          ex_, [weak = weak_from_this(), ctxw = std::weak_ptr<Context>(ctx), id = w.wireId, seq = w.seq] {
            auto s = weak.lock();
            auto c = ctxw.lock();
            if (s) s->finish(id, seq, c ? c->Err() : ErrCanceled);
          });
    }
    auto wr = co_await conn_->Write(packed);
    if (wr.ec) finish(w.wireId, w.seq, Error(wr.ec));
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &w](auto handler) {
          std::unique_lock lk(mu_);
          if (w.result) {
            lk.unlock();
            asio::post(ex_, std::move(handler));
            return;
          }
          w.handler.emplace(std::move(handler));
        },
        asio::use_awaitable);
    if (w.onEnd) w.onEnd->Stop();
    co_return std::move(*w.result);
  }

 private:
  // Ends the wait of the query with this wire id and sequence number, if it
  // is still waiting.
  void finish(uint16_t id, uint64_t seq, Result<dnsmsg::Msg> r) {
    std::unique_lock lk(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second->seq != seq) return;
    finishLocked(it, std::move(r), lk);
  }

  void finishLocked(std::unordered_map<uint16_t, exchangeWaiter*>::iterator it, Result<dnsmsg::Msg> r,
                    std::unique_lock<std::mutex>& lk) {
    exchangeWaiter& w = *it->second;
    waiting_.erase(it);
    w.result.emplace(std::move(r));
    std::optional<asio::any_completion_handler<void()>> h;
    if (w.handler) {
      h.emplace(std::move(*w.handler));
      w.handler.reset();
    }
    if (retired_ && waiting_.empty()) closeLocked(lk);
    lk.unlock();
    if (h) asio::post(ex_, std::move(*h));
    lk.lock();
  }

  void dropWaiters() {
    std::vector<asio::any_completion_handler<void()>> handlers;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, w] : waiting_) {
        if (w->handler) handlers.emplace_back(std::move(*w->handler));
      }
      waiting_.clear();
    }
  }

  void closeLocked(std::unique_lock<std::mutex>&) {
    if (closed_) return;
    closed_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->timer_.cancel();
      self->conn_->Close();
    });
  }

  // Each reply goes to the query waiting under its id with its question;
  // anything else (late, foreign, forged) is dropped.
  static asio::awaitable<void> read(std::shared_ptr<pooledSocket> s) {
    // An io_context destroyed while queries wait destroys this frame but
    // not theirs: each waiting exchange owns the handler that would resume
    // it, so its frame (and this socket) would be kept by nothing but
    // itself. Destroying the handlers ends those frames too.
    struct DropWaiters {
      pooledSocket* s;
      ~DropWaiters() { s->dropWaiters(); }
    } drop{s.get()};
    std::vector<uint8_t> buf(dnsmsg::MaxMsgSize);
    Error failure;
    for (;;) {
      auto r = co_await s->conn_->Read(buf);
      if (r.ec) {
        failure = Error(r.ec);
        break;
      }
      if (r.n < 12) continue;
      const uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
      {
        std::lock_guard lk(s->mu_);
        if (s->waiting_.count(id) == 0) continue;
      }
      auto reply = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), r.n));
      if (!reply || !reply->Response) continue;
      std::unique_lock lk(s->mu_);
      auto it = s->waiting_.find(id);
      if (it == s->waiting_.end() || !SameQuestion(*reply, it->second->question)) continue;
      reply->Id = it->second->callerId;
      s->finishLocked(it, std::move(*reply), lk);
    }
    // Closed, or failing (an upstream port that refuses): every query still
    // waiting ends with the reason.
    std::unique_lock lk(s->mu_);
    s->closeLocked(lk);
    while (!s->waiting_.empty()) s->finishLocked(s->waiting_.begin(), failure, lk);
  }

  static asio::awaitable<void> sweep(std::shared_ptr<pooledSocket> s) {
    for (;;) {
      s->timer_.expires_after(kSweep);
      co_await s->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      std::unique_lock lk(s->mu_);
      if (s->closed_) break;
      const auto now = std::chrono::steady_clock::now();
      while (!s->deadlines_.empty() && std::get<0>(s->deadlines_.front()) <= now) {
        auto [when, id, seq] = s->deadlines_.front();
        s->deadlines_.pop_front();
        auto it = s->waiting_.find(id);
        if (it == s->waiting_.end() || it->second->seq != seq) continue;
        // An upstream that lost a query, or a route that went away: later
        // queries take a fresh socket.
        s->retired_ = true;
        s->finishLocked(it, Error(make_error_code(NetErrc::timeout)), lk);
      }
      if (s->closed_) break;
      if (now - s->born_ >= kSocketAge) s->retired_ = true;
      if (s->retired_ && s->waiting_.empty()) {
        s->closeLocked(lk);
        break;
      }
    }
  }

  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  std::chrono::steady_clock::time_point born_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool retired_ = false;
  bool closed_ = false;
  uint64_t nextSeq_ = 1;
  std::unordered_map<uint16_t, exchangeWaiter*> waiting_;
  std::deque<std::tuple<std::chrono::steady_clock::time_point, uint16_t, uint64_t>> deadlines_;
};

namespace {

// One client's sockets on one executor, found through the thread that runs
// it; sockets own themselves through their reader task.
struct workerPool {
  asio::any_io_executor ex;
  std::vector<std::weak_ptr<pooledSocket>> sockets;
};

workerPool& PoolFor(uint64_t client, const asio::any_io_executor& ex) {
  thread_local std::unordered_map<uint64_t, workerPool> pools;
  auto it = pools.find(client);
  if (it != pools.end() && it->second.ex == ex) return it->second;
  if (pools.size() >= 64) {
    // Clients that have gone, or executors this thread no longer runs.
    std::erase_if(pools, [](const auto& kv) {
      return std::all_of(kv.second.sockets.begin(), kv.second.sockets.end(),
                         [](const std::weak_ptr<pooledSocket>& w) { return w.expired(); });
    });
  }
  workerPool& p = pools[client];
  p.ex = ex;
  p.sockets.clear();
  return p;
}

}  // namespace

client::client(std::string addr, resolver::ResolverPtr r, std::string net,
               std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : dialer_(NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName))),
      schema_(net.rfind("tcp", 0) == 0 ? "tcp" : "udp"),
      uid_(NextClientId()) {
  SplitAddr(addr, host_, port_);
  address_ = netip::JoinHostPort(host_, port_);
}

client::~client() { ResetConnection(); }

void client::ResetConnection() {
  std::vector<std::weak_ptr<pooledSocket>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sockets_);
  }
  for (const auto& w : all) {
    if (auto s = w.lock()) s->Retire();
  }
}

std::string client::Address() const { return schema_ + "://" + address_; }

namespace {

using ResultSlot = Slot<Result<dnsmsg::Msg>>;

// Steps of one exchange that go on even when the caller has gone.
asio::awaitable<void> exchangeTask(ResultSlot::Ptr slot, net::ConnPtr conn, std::vector<uint8_t> query, uint16_t id,
                                   size_t udpSize, bool udp, DNSDialerPtr dialer, std::string address,
                                   std::string host, std::string port, std::string question, Context::Ptr ctx) {
  auto reply = co_await exchangeOnConn(*conn, query, id, udpSize, udp);
  if (reply && reply->Truncated && udp) {
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port, question);
    auto tcp = co_await dialer->DialContext(ctx, "tcp", address);
    if (!tcp) {
      slot->Put(tcp.error());
      co_return;
    }
    reply = co_await exchangeOnConn(**tcp, query, id, udpSize, false);
    (*tcp)->Close();
  }
  slot->Put(std::move(reply));
}

// One query and its reply on a connection of its own.
asio::awaitable<Result<dnsmsg::Msg>> exchangeAlone(Context::Ptr ctx, net::ConnPtr c, const dnsmsg::Msg& m,
                                                   std::vector<uint8_t> packed, bool udp, DNSDialerPtr dialer,
                                                   std::string address, std::string host, std::string port) {
  auto slot = ResultSlot::Make();
  auto ex = co_await asio::this_coro::executor;
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string question;
  if (!m.Question.empty()) question = m.Question[0].String();
  runtime::Spawn(ex,
                 exchangeTask(slot, c, std::move(packed), m.Id, replyBufferSize(m), udp, std::move(dialer),
                              std::move(address), std::move(host), std::move(port), std::move(question), ctx),
                 "dns exchange");
  bool done = co_await slot->Wait(ctx);
  c->Close();
  if (!done) co_return ctx->Err();
  co_return std::move(*slot->Take());
}

}  // namespace

asio::awaitable<Result<dnsmsg::Msg>> client::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  auto packed = dnsmsg::Pack(m);
  if (!packed) co_return packed.error();
  if (schema_ == "udp") {
    auto reply = co_await exchangeUDP(ctx, m, std::move(*packed));
    if (!reply || !reply->Truncated) co_return reply;
    log::Debugln("[DNS] Truncated reply from {} for {} over UDP, retrying over TCP", address_,
                 m.Question.empty() ? std::string() : m.Question[0].String());
    packed = dnsmsg::Pack(m);
    if (!packed) co_return packed.error();
    auto tcp = co_await dialer_->DialContext(ctx, "tcp", address_);
    if (!tcp) co_return tcp.error();
    co_return co_await exchangeAlone(ctx, *tcp, m, std::move(*packed), false, dialer_, address_, host_, port_);
  }
  auto conn = co_await dialer_->DialContext(ctx, "tcp", address_);
  if (!conn) co_return conn.error();
  co_return co_await exchangeAlone(ctx, *conn, m, std::move(*packed), false, dialer_, address_, host_, port_);
}

std::shared_ptr<pooledSocket> client::pickSocket(const asio::any_io_executor& ex) {
  workerPool& pool = PoolFor(uid_, ex);
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<pooledSocket> best;
  size_t bestLoad = 0;
  size_t live = 0;
  for (auto it = pool.sockets.begin(); it != pool.sockets.end();) {
    auto s = it->lock();
    if (!s || !s->Usable(now)) {
      it = pool.sockets.erase(it);
      continue;
    }
    ++it;
    ++live;
    const size_t load = s->Load();
    if (!best || load < bestLoad) {
      best = std::move(s);
      bestLoad = load;
    }
  }
  if (best && (bestLoad < kSocketLoad || live >= kMaxSockets)) return best;
  return nullptr;
}

asio::awaitable<Result<dnsmsg::Msg>> client::exchangeUDP(Context::Ptr ctx, const dnsmsg::Msg& m,
                                                         std::vector<uint8_t> packed) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<pooledSocket> s = pickSocket(ex);
  if (!s) {
    auto conn = co_await dialer_->DialContext(ctx, "udp", address_);
    if (!conn) co_return conn.error();
    if ((*conn)->GetExecutor() != ex) {
      // Read where it was opened only: this query has it to itself.
      co_return co_await exchangeAlone(ctx, *conn, m, std::move(packed), true, dialer_, address_, host_, port_);
    }
    s = std::make_shared<pooledSocket>(*conn);
    PoolFor(uid_, ex).sockets.push_back(s);
    {
      std::lock_guard lk(mu_);
      std::erase_if(sockets_, [](const std::weak_ptr<pooledSocket>& w) { return w.expired(); });
      sockets_.push_back(s);
    }
    s->Start();
  }
  co_return co_await s->Exchange(std::move(ctx), m, std::move(packed));
}

std::shared_ptr<client> newClient(std::string addr, resolver::ResolverPtr r, std::string net,
                                  const std::map<std::string, std::string>& /*params*/,
                                  std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<client>(std::move(addr), std::move(r), std::move(net), std::move(proxyAdapter),
                                  std::move(proxyName));
}

bool setEdns0Subnet(dnsmsg::Msg& m, const netip::Prefix& prefix, bool override) {
  dnsmsg::RR* opt = m.Opt();
  dnsmsg::EDNS0Option* option = nullptr;
  if (opt) {
    option = dnsmsg::FindOption(*opt, dnsmsg::EDNS0Subnet);
    if (option && !override) return false;
  } else {
    m.Additional.push_back(dnsmsg::MakeOpt(0, false));
    opt = &m.Additional.back();
  }
  auto* data = opt->As<dnsmsg::OPTData>();
  if (!data) {
    opt->Data = dnsmsg::OPTData{};
    data = opt->As<dnsmsg::OPTData>();
    option = nullptr;
  }
  dnsmsg::ClientSubnet cs;
  if (option) {
    if (auto old = dnsmsg::ClientSubnet::Parse(option->Data)) cs.ScopePrefix = old->ScopePrefix;
  } else {
    data->Options.push_back(dnsmsg::EDNS0Option{dnsmsg::EDNS0Subnet, {}});
    option = &data->Options.back();
  }
  const netip::IPAddr& a = prefix.Addr();
  cs.Family = a.Is4() ? 1 : 2;
  cs.SourcePrefix = static_cast<uint8_t>(std::max(prefix.Bits(), 0));
  cs.Addr = a;
  option->Code = dnsmsg::EDNS0Subnet;
  option->Data = cs.Encode();
  return true;
}

}  // namespace veltrane::dns
