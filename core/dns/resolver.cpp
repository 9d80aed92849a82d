#include "core/dns/resolver.h"

#include "core/common/runtime/runtime.h"
#include "core/component/trie/domain_trie.h"
#include "core/dns/wait.h"
#include "core/log/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <ctime>

namespace veltrane::dns {

using namespace std::chrono_literals;

namespace {

const Error ErrNoQuestion = Error::New("should have one question at least");
const Error ErrNoECHConfig = Error::New("no ECH config found in DNS records");

constexpr int kRetryMax = 3;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::unique_ptr<trie::DomainTrie<std::vector<dnsClientPtr>>> t) : trie_(std::move(t)) {}
  std::vector<dnsClientPtr> Match(std::string_view domain) const override {
    if (const auto* n = trie_->Search(domain)) return n->Data();
    return {};
  }

 private:
  std::unique_ptr<trie::DomainTrie<std::vector<dnsClientPtr>>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<constant::DomainMatcher> m, std::vector<dnsClientPtr> c)
      : matcher_(std::move(m)), dnsClients_(std::move(c)) {}
  std::vector<dnsClientPtr> Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return dnsClients_;
    return {};
  }

 private:
  std::shared_ptr<constant::DomainMatcher> matcher_;
  std::vector<dnsClientPtr> dnsClients_;
};

// "2006-01-02 15:04:05" in local time.
std::string LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

bool IsContextEnd(const Error& e) { return e.Is(ErrDeadlineExceeded) || e.Is(ErrCanceled); }

using ResultSlot = Slot<Result<dnsmsg::Msg>>;

asio::awaitable<void> queryBatch(ResultSlot::Ptr slot, Context::Ptr ctx, std::vector<dnsClientPtr> clients,
                               std::shared_ptr<const dnsmsg::Msg> m) {
  auto r = co_await batchExchange(std::move(ctx), std::move(clients), *m);
  if (r) {
    slot->Put(std::move(r->msg));
  } else {
    slot->Put(r.error());
  }
}

asio::awaitable<Result<dnsmsg::Msg>> batchMsg(Context::Ptr ctx, std::vector<dnsClientPtr> clients,
                                              const dnsmsg::Msg& m) {
  auto r = co_await batchExchange(std::move(ctx), std::move(clients), m);
  if (!r) co_return r.error();
  co_return std::move(r->msg);
}

// Starts a batch in a task of its own; its result arrives in the slot.
asio::awaitable<ResultSlot::Ptr> asyncExchange(Context::Ptr ctx, std::vector<dnsClientPtr> clients,
                                               std::shared_ptr<const dnsmsg::Msg> m) {
  auto slot = ResultSlot::Make();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, queryBatch(slot, std::move(ctx), std::move(clients), std::move(m)), "dns batch");
  co_return slot;
}

// The batch always ends within the DNS time-out, so its slot is waited for
// without a context.
asio::awaitable<Result<dnsmsg::Msg>> takeResult(ResultSlot::Ptr slot) {
  co_await slot->Wait(Context::Background());
  co_return std::move(*slot->Take());
}

}  // namespace

struct Resolver::bodyState {
  std::shared_ptr<const dnsmsg::Msg> query;
  std::string key;
  std::atomic<int> retryNum{0};
};

std::shared_ptr<Resolver> Resolver::New(std::vector<dnsClientPtr> main, dnsCachePtr cache,
                                        std::chrono::milliseconds ipv6Timeout) {
  std::shared_ptr<Resolver> r(new Resolver());
  r->main_ = std::move(main);
  r->cache_ = cache ? std::move(cache) : newLruCache(4096);
  r->ipv6Timeout_ = ipv6Timeout;
  return r;
}

dnsCachePtr newCache(const Config& c) {
  int size = c.CacheMaxSize == 0 ? 4096 : c.CacheMaxSize;
  if (c.CacheAlgorithm == "arc") return newArcCache(size);
  return newLruCache(size);
}

// ---- exchanges

asio::awaitable<Result<dnsmsg::Msg>> Resolver::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  if (m.Question.empty()) co_return ErrNoQuestion;
  const dnsmsg::Question& q = m.Question[0];

  bool refresh = false;
  std::optional<Result<dnsmsg::Msg>> answer;
  HitTrace& trace = ThreadHitTrace();
  const bool traced = trace.For(&m);
  CacheStamp stamp;
  auto [cached, expire, hit] = getMsgFromCache(*cache_, q, traced ? &stamp : nullptr);
  if (hit) {
    if (log::detail::Wanted(log::LogLevel::kDebug)) {
      log::Debugln("[DNS] cache hit {} --> {}, expire at {}", trimDomain(q.Name), msgToLogString(cached),
                   LocalTime(expire));
    }
    auto now = std::chrono::system_clock::now();
    if (expire < now) {
      setMsgTTL(cached, 1);
      refresh = true;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(expire - now).count();
      updateMsgTTL(cached, static_cast<uint32_t>(left));
      if (traced && left >= 1) {
        trace.hit = true;
        trace.expire = expire;
        trace.left = left;
        trace.cache = stamp;
        trace.cacheObj = cache_.get();
        trace.cacheKey = cacheKey(q);
      }
    }
    answer.emplace(std::move(cached));
  }
  // A hit copies nothing more unless it has to refresh.
  std::shared_ptr<const dnsmsg::Msg> query;
  if (!hit || refresh) query = std::make_shared<const dnsmsg::Msg>(m.Copy());
  if (!hit) answer.emplace(co_await exchangeWithoutCache(ctx, query));

  if (refresh || (!answer->ok() && IsContextEnd(answer->error()))) {
    // Fill the cache for later queries; this caller has its answer.
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto task = [](std::shared_ptr<Resolver> self, std::shared_ptr<const dnsmsg::Msg> q) -> asio::awaitable<void> {
      auto [c, cancel] =
          Context::WithTimeout(Context::Background(), DefaultDNSTimeout, co_await asio::this_coro::executor);
      (void)co_await self->exchangeWithoutCache(c, std::move(q));
      cancel();
    };
    runtime::Spawn(ex, task(std::move(self), query), "dns refresh");
  }
  co_return std::move(*answer);
}

asio::awaitable<Result<dnsmsg::Msg>> Resolver::exchangeWithoutCache(Context::Ptr ctx,
                                                                    std::shared_ptr<const dnsmsg::Msg> m) {
  auto st = std::make_shared<bodyState>();
  st->query = m;
  st->key = cacheKey(m->Question[0]);
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  if (!ctx->CanEnd()) {
    // A caller that never leaves runs the exchange in its own task.
    auto got = co_await group_.DoAwait(st->key, [self, st] { return runBody(self, st); });
    if (got.Err) co_return got.Err;
    if (got.Val.err) {
      if (!got.Shared && got.Val.attempt < kRetryMax) restart(ex, st);
      co_return got.Val.err;
    }
    co_return got.Val.msg->Copy();
  }
  auto ch = group_.DoChan(ex, st->key, [self, st] { return runBody(self, st); });

  if (!ch->TryRecv()) {
    CancelOnDone cancel(ctx, ex);
    auto receive = [](std::shared_ptr<singleflight::Chan<exchangeOutcome>> ch) -> asio::awaitable<bool> {
      auto r = co_await ch->Recv();
      co_return r.has_value();
    };
    auto w = receive(ch);
    co_await asio::co_spawn(ex, std::move(w), asio::bind_cancellation_slot(cancel.slot(), use_nothrow));
  }
  // A result that is ready wins over the context's end.
  auto got = ch->TryRecv();
  if (!got) {
    runtime::Spawn(ex, monitorRetry(self, st, ch), "dns retry monitor");
    co_return ctx->Err();
  }
  if (got->Val.err) {
    if (!got->Shared && got->Val.attempt < kRetryMax) restart(ex, st);
    co_return got->Val.err;
  }
  co_return got->Val.msg->Copy();
}

void Resolver::restart(const asio::any_io_executor& ex, const std::shared_ptr<bodyState>& st) {
  auto self = shared_from_this();
  group_.DoChan(ex, st->key, [self, st] { return runBody(self, st); });
}

asio::awaitable<void> Resolver::monitorRetry(std::shared_ptr<Resolver> self, std::shared_ptr<bodyState> st,
                                             std::shared_ptr<singleflight::Chan<exchangeOutcome>> ch) {
  auto r = co_await ch->Recv();
  if (!r) co_return;
  if (r->Val.err && !r->Shared && r->Val.attempt < kRetryMax) {
    self->restart(co_await asio::this_coro::executor, st);
  }
}

asio::awaitable<Result<Resolver::exchangeOutcome>> Resolver::runBody(std::shared_ptr<Resolver> self,
                                                                     std::shared_ptr<bodyState> st) {
  // Independent of every caller: the first caller may leave at once. Its
  // timer runs on this worker, not on the shared background thread.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), DefaultDNSTimeout, co_await asio::this_coro::executor);
  const dnsmsg::Msg& m = *st->query;
  const dnsmsg::Question& q = m.Question[0];
  std::optional<Result<dnsmsg::Msg>> r;
  bool cache = true;
  if (isIPRequest(q)) {
    r.emplace(co_await self->ipExchange(ctx, st->query));
  } else {
    std::vector<dnsClientPtr> clients = self->matchPolicy(m);
    if (clients.empty()) clients = self->main_;
    auto b = co_await batchExchange(ctx, std::move(clients), m);
    if (b) {
      cache = b->cache;
      r.emplace(std::move(b->msg));
    } else {
      r.emplace(b.error());
    }
  }
  cancel();
  if (!r->ok()) co_return exchangeOutcome{nullptr, r->error(), st->retryNum.fetch_add(1)};
  if (cache) putMsgToCache(*self->cache_, q, **r);
  co_return exchangeOutcome{std::make_shared<const dnsmsg::Msg>(std::move(**r)), Error(), 0};
}

asio::awaitable<Result<dnsmsg::Msg>> Resolver::ipExchange(Context::Ptr ctx, std::shared_ptr<const dnsmsg::Msg> m) {
  // One group asked: in this task, no task and slot of its own.
  if (auto clients = matchPolicy(*m); !clients.empty()) co_return co_await batchMsg(ctx, std::move(clients), *m);
  if (shouldOnlyQueryFallback(*m)) co_return co_await batchMsg(ctx, fallback_, *m);
  if (fallback_.empty()) co_return co_await batchMsg(ctx, main_, *m);
  auto mainSlot = co_await asyncExchange(ctx, main_, m);

  ResultSlot::Ptr fallbackSlot;
  if (!fallbackLazyQuery_) fallbackSlot = co_await asyncExchange(ctx, fallback_, m);
  auto res = co_await takeResult(mainSlot);
  if (res) {
    auto ips = msgToIP(*res);
    if (!ips.empty() && !ipMatchesFallbackFilter(ips)) co_return res;
  }
  if (!fallbackSlot) fallbackSlot = co_await asyncExchange(ctx, fallback_, m);
  co_return co_await takeResult(fallbackSlot);
}

std::vector<dnsClientPtr> Resolver::matchPolicy(const dnsmsg::Msg& m) const {
  if (policy_->empty() || m.Question.empty()) return {};
  std::string domain = trimDomain(m.Question[0].Name);
  if (domain.empty()) return {};
  for (const auto& p : *policy_) {
    auto c = p->Match(domain);
    if (!c.empty()) return c;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const dnsmsg::Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty() || m.Question.empty()) return false;
  std::string domain = trimDomain(m.Question[0].Name);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_) {
    if (f && f->MatchDomain(domain)) return true;
  }
  return false;
}

bool Resolver::ipMatchesFallbackFilter(const std::vector<netip::IPAddr>& ips) const {
  for (const auto& ip : ips) {
    for (const auto& f : fallbackIPFilters_) {
      if (f && f->MatchIp(ip)) return true;
    }
  }
  return false;
}

// ---- lookups

asio::awaitable<Result<resolver::IPList>> Resolver::lookupOfType(Context::Ptr ctx, std::string host, uint16_t type) {
  if (auto ip = netip::IPAddr::Parse(host)) {
    netip::IPAddr a = ip->Unmap();
    bool v4 = a.Is4();
    if ((type == dnsmsg::TypeA && v4) || (type == dnsmsg::TypeAAAA && !v4)) co_return resolver::IPList{a};
    co_return resolver::ErrIPVersion;
  }
  dnsmsg::Msg query;
  query.SetQuestion(dnsmsg::Fqdn(host), type);  // a fresh random id
  auto r = co_await ExchangeContext(std::move(ctx), query);
  if (!r) co_return r.error();
  auto ips = msgToIP(*r);
  if (ips.empty()) co_return resolver::ErrIPNotFound;
  co_return ips;
}

asio::awaitable<Result<resolver::IPList>> Resolver::LookupIPv4(Context::Ptr ctx, std::string host) {
  co_return co_await lookupOfType(OrBackground(std::move(ctx)), std::move(host), dnsmsg::TypeA);
}

asio::awaitable<Result<resolver::IPList>> Resolver::LookupIPv6(Context::Ptr ctx, std::string host) {
  co_return co_await lookupOfType(OrBackground(std::move(ctx)), std::move(host), dnsmsg::TypeAAAA);
}

asio::awaitable<Result<resolver::IPList>> Resolver::LookupIP(Context::Ptr ctx, std::string host) {
  ctx = OrBackground(std::move(ctx));
  auto aaaa = Slot<resolver::IPList>::Make();
  auto ex = co_await asio::this_coro::executor;
  auto task = [](std::shared_ptr<Resolver> self, Context::Ptr ctx, std::string host,
                 Slot<resolver::IPList>::Ptr slot) -> asio::awaitable<void> {
    auto r = co_await self->lookupOfType(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
    if (r) slot->Put(std::move(*r));
    slot->Close();
  };
  runtime::Spawn(ex, task(shared_from_this(), ctx, host, aaaa), "dns aaaa lookup");

  auto a = co_await lookupOfType(ctx, host, dnsmsg::TypeA);
  // The IPv4 answer waits at most this long for the IPv6 one.
  auto wait = ipv6Timeout_.count() > 0 ? ipv6Timeout_ : std::chrono::milliseconds(100);
  auto [tctx, cancel] = Context::WithTimeout(Context::Background(), wait);
  bool ended = co_await aaaa->Wait(tctx);
  cancel();
  resolver::IPList out = a ? std::move(*a) : resolver::IPList{};
  if (!ended) co_return out;
  auto v6 = aaaa->Take();
  if (!v6 && !a) co_return resolver::ErrIPNotFound;
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

asio::awaitable<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context::Ptr ctx, std::string host) {
  dnsmsg::Msg query;
  query.SetQuestion(dnsmsg::Fqdn(host), dnsmsg::TypeHTTPS);
  auto r = co_await ExchangeContext(OrBackground(std::move(ctx)), query);
  if (!r) co_return r.error();
  for (const auto& rr : r->Answer) {
    if (rr.Type != dnsmsg::TypeHTTPS) continue;
    const auto* svcb = rr.As<dnsmsg::SVCBData>();
    if (!svcb) continue;
    for (const auto& p : svcb->Params) {
      if (p.Key == dnsmsg::SvcKeyEch) co_return p.Value;
    }
  }
  co_return ErrNoECHConfig;
}

void Resolver::ClearCache() {
  if (cache_) cache_->Clear();
}

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

void Resolvers::ClearCache() {
  if (Main) Main->ClearCache();
  if (ProxyResolver) ProxyResolver->ClearCache();
  if (DirectResolver) DirectResolver->ClearCache();
}

void Resolvers::ResetConnection() {
  if (Main) Main->ResetConnection();
  if (ProxyResolver) ProxyResolver->ResetConnection();
  if (DirectResolver) DirectResolver->ResetConnection();
}

// ---- construction

namespace {

// Clients made during one construction, shared between equal servers.
class clientCache {
 public:
  explicit clientCache(std::shared_ptr<resolver::Resolver> r) : r_(std::move(r)) {}

  std::vector<dnsClientPtr> Get(const std::vector<NameServer>& servers) {
    std::vector<dnsClientPtr> out;
    out.reserve(servers.size());
    for (const auto& s : servers) out.push_back(One(s));
    return out;
  }

 private:
  dnsClientPtr One(const NameServer& s) {
    for (const auto& [ns, c] : pairs_) {
      if (ns.Equal(s)) return c;
    }
    dnsClientPtr c;
    for (const auto& [ns, cached] : pairs_) {
      if (ns.transportEqual(s)) {
        // Same transport, other options: one connection pool, own wrappers.
        c = rewrapClient(cached, s.Params);
        break;
      }
    }
    if (!c) c = transform({s}, r_).front();
    pairs_.emplace_back(s, c);
    return c;
  }

  std::shared_ptr<resolver::Resolver> r_;
  std::vector<std::pair<NameServer, dnsClientPtr>> pairs_;
};

std::shared_ptr<const dnsPolicyList> makePolicies(const std::vector<Policy>& list, clientCache& cache) {
  auto out = std::make_shared<dnsPolicyList>();
  std::unique_ptr<trie::DomainTrie<std::vector<dnsClientPtr>>> open;
  auto close = [&] {
    if (!open) return;
    open->Optimize();
    out->push_back(std::make_shared<domainTriePolicy>(std::move(open)));
    open.reset();
  };
  for (const auto& p : list) {
    if (p.Matcher) {
      close();
      out->push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, cache.Get(p.NameServers)));
      continue;
    }
    if (!open) open = std::make_unique<trie::DomainTrie<std::vector<dnsClientPtr>>>();
    if (Error err = open->Insert(p.Domain, cache.Get(p.NameServers))) {
      log::Warnln("[DNS] skip invalid nameserver policy: {}", err);
    }
  }
  close();
  return out;
}

}  // namespace

ResolversPtr NewResolver(Config config) {
  auto ipv6Timeout = std::chrono::milliseconds(config.IPv6Timeout);
  std::shared_ptr<Resolver> def(new Resolver());
  def->main_ = transform(config.Default, nullptr);
  def->cache_ = newCache(config);
  def->ipv6Timeout_ = ipv6Timeout;

  clientCache cache(def);

  std::shared_ptr<Resolver> main(new Resolver());
  main->ipv6_ = config.IPv6;
  main->main_ = cache.Get(config.Main);
  main->cache_ = newCache(config);
  main->ipv6Timeout_ = ipv6Timeout;
  main->policy_ = makePolicies(config.NameServerPolicy, cache);
  main->defaultResolver_ = def;

  auto rs = std::make_shared<Resolvers>();
  rs->Main = main;

  if (!config.ProxyServer.empty()) {
    std::shared_ptr<Resolver> p(new Resolver());
    p->ipv6_ = config.IPv6;
    p->main_ = cache.Get(config.ProxyServer);
    p->cache_ = newCache(config);
    p->ipv6Timeout_ = ipv6Timeout;
    p->policy_ = makePolicies(config.ProxyServerPolicy, cache);
    rs->ProxyResolver = p;
  }
  if (!config.DirectServer.empty()) {
    std::shared_ptr<Resolver> d(new Resolver());
    d->ipv6_ = config.IPv6;
    d->main_ = cache.Get(config.DirectServer);
    d->cache_ = newCache(config);
    d->ipv6Timeout_ = ipv6Timeout;
    if (config.DirectFollowPolicy) d->policy_ = main->policy_;
    rs->DirectResolver = d;
  }
  if (!config.Fallback.empty()) {
    main->fallback_ = cache.Get(config.Fallback);
    main->fallbackIPFilters_ = config.FallbackIPFilter;
    main->fallbackDomainFilters_ = config.FallbackDomainFilter;
    main->fallbackLazyQuery_ = config.FallbackLazyQuery;
  }
  return rs;
}

}  // namespace veltrane::dns
