#include "core/dns/util.h"

#include "core/common/arc/arc.h"
#include "core/common/lru/lru.h"
#include "core/common/picker/picker.h"
#include "core/common/textfmt/textfmt.h"
#include "core/dns/dhcp.h"
#include "core/dns/doh.h"
#include "core/dns/doq.h"
#include "core/dns/dot.h"
#include "core/dns/rcode.h"
#include "core/dns/shards.h"
#include "core/dns/system.h"
#include "core/dns/vpn.h"
#include "core/log/log.h"

#include <atomic>
#include <charconv>

namespace veltrane::dns {

const Error ErrAllDNSRequestsFailed = Error::New("all DNS requests failed");

namespace {

// The answer cache in shards: a hit locks one shard, never the whole cache.
// Counted caches (the LRU one) keep a change counter per shard (hittrace.h);
// ARC's hits move entries between its lists, which a copy answered
// elsewhere would not do, so it keeps none.
template <typename Shard, bool Counted>
class shardedDnsCache final : public dnsCache {
 public:
  template <typename Make>
  shardedDnsCache(int size, Make make) : c_(size, make) {
    if constexpr (Counted) counters_ = std::make_unique<ShardCounters[]>(c_.Count());
  }
  void Clear() override {
    for (size_t i = 0; i < c_.Count(); ++i) {
      c_.At(i).Clear();
      if constexpr (Counted) counters_[i].Change();
    }
  }
  std::tuple<MsgPtr, TimePoint, bool> GetWithExpire(const std::string& key, CacheStamp* stamp) override {
    const size_t i = c_.IndexOf(key);
    if constexpr (Counted) {
      if (stamp != nullptr) *stamp = CacheStamp::Of(counters_[i]);
    }
    return c_.At(i).GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, MsgPtr m, TimePoint expire) override {
    const size_t i = c_.IndexOf(key);
    c_.At(i).SetWithExpire(key, std::move(m), expire);
    if constexpr (Counted) counters_[i].Change();
  }

 private:
  shardedCache<std::string, Shard> c_;
  std::unique_ptr<ShardCounters[]> counters_;
};

using lruShard = lru::LruCache<std::string, dnsCache::MsgPtr>;
using arcShard = arc::ARC<std::string, dnsCache::MsgPtr>;

std::atomic<ECHPublicNameFunc> g_ech_public_name{nullptr};

}  // namespace

dnsCachePtr newLruCache(int size) {
  return std::make_shared<shardedDnsCache<lruShard, true>>(
      size, [](int n) { return std::make_unique<lruShard>(lru::WithSize(n), lru::WithStale(true)); });
}

dnsCachePtr newArcCache(int size) {
  return std::make_shared<shardedDnsCache<arcShard, false>>(
      size, [](int n) { return std::make_unique<arcShard>(arc::WithSize(n)); });
}

void SetECHPublicNameParser(ECHPublicNameFunc f) { g_ech_public_name.store(f); }

std::string trimDomain(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// ---- the answer cache

std::tuple<dnsmsg::Msg, dnsCache::TimePoint, bool> getMsgFromCache(dnsCache& cache, const dnsmsg::Question& q,
                                                                   CacheStamp* stamp) {
  auto [m, expire, ok] = cache.GetWithExpire(cacheKey(q), stamp);
  if (!ok || !m) return {dnsmsg::Msg{}, dnsCache::TimePoint{}, false};
  return {m->Copy(), expire, true};
}

void putMsgToCache(dnsCache& cache, const dnsmsg::Question& q, const dnsmsg::Msg& msg) {
  if (q.Type == dnsmsg::TypeTXT && q.Name.rfind("_acme-challenge.", 0) == 0) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.Name);
    return;
  }
  auto copy = std::make_shared<dnsmsg::Msg>(msg.Copy());
  std::erase_if(copy->Additional, [](const dnsmsg::RR& rr) { return rr.Type == dnsmsg::TypeOPT; });
  uint32_t ttl = 0;
  if (copy->Rcode == dnsmsg::RcodeServerFailure) {
    ttl = 5;
  } else {
    std::vector<dnsmsg::RR> all;
    all.reserve(copy->Answer.size() + copy->Authority.size() + copy->Additional.size());
    all.insert(all.end(), copy->Answer.begin(), copy->Answer.end());
    all.insert(all.end(), copy->Authority.begin(), copy->Authority.end());
    all.insert(all.end(), copy->Additional.begin(), copy->Additional.end());
    ttl = minimalTTL(all);
  }
  if (ttl == 0) return;
  cache.SetWithExpire(cacheKey(q), std::move(copy), std::chrono::system_clock::now() + std::chrono::seconds(ttl));
}

// ---- TTLs

uint32_t minimalTTL(std::span<const dnsmsg::RR> rrs) { return dnsmsg::MinTTL(rrs); }

void updateTTL(std::span<dnsmsg::RR> rrs, uint32_t secs) {
  if (rrs.empty()) return;
  uint32_t delta = minimalTTL(rrs) - secs;
  dnsmsg::SubtractTTL(rrs, delta);
}

void setMsgTTL(dnsmsg::Msg& m, uint32_t ttl) { dnsmsg::SetTTL(m, ttl); }

void updateMsgTTL(dnsmsg::Msg& m, uint32_t secs) {
  updateTTL(m.Answer, secs);
  updateTTL(m.Authority, secs);
  updateTTL(m.Additional, secs);
}

// ---- readers

bool isIPRequest(const dnsmsg::Question& q) {
  return q.Class == dnsmsg::ClassINET &&
         (q.Type == dnsmsg::TypeA || q.Type == dnsmsg::TypeAAAA || q.Type == dnsmsg::TypeCNAME);
}

dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& request) {
  dnsmsg::Msg m;
  m.SetReply(request);
  m.Authoritative = true;
  m.RecursionAvailable = true;
  return m;
}

std::vector<netip::IPAddr> msgToIP(const dnsmsg::Msg& m) {
  std::vector<netip::IPAddr> ips;
  for (const auto& rr : m.Answer) {
    if (rr.Type != dnsmsg::TypeA && rr.Type != dnsmsg::TypeAAAA) continue;
    if (const auto* a = rr.As<dnsmsg::AddrData>()) {
      if (a->Addr.IsValid()) ips.push_back(a->Addr.Unmap());
    } else if (const auto* raw = rr.As<dnsmsg::RawData>()) {
      if (raw->Bytes.size() == 4) {
        ips.push_back(netip::IPAddr::V4({raw->Bytes[0], raw->Bytes[1], raw->Bytes[2], raw->Bytes[3]}));
      } else if (raw->Bytes.size() == 16) {
        std::array<uint8_t, 16> b;
        std::copy(raw->Bytes.begin(), raw->Bytes.end(), b.begin());
        ips.push_back(netip::IPAddr::V6(b).Unmap());
      }
    }
  }
  return ips;
}

std::string msgToHTTPSRRInfo(const dnsmsg::Msg& m) {
  std::vector<std::string> alpn;
  std::optional<std::string> publicName;
  bool v4 = false, v6 = false;
  ECHPublicNameFunc ech = g_ech_public_name.load();
  for (const auto& rr : m.Answer) {
    if (rr.Type != dnsmsg::TypeHTTPS) continue;
    const auto* svcb = rr.As<dnsmsg::SVCBData>();
    if (!svcb) continue;
    for (const auto& p : svcb->Params) {
      switch (p.Key) {
        case dnsmsg::SvcKeyAlpn:
          if (alpn.empty()) {
            if (auto ids = p.Alpn()) alpn = *ids;
          }
          break;
        case dnsmsg::SvcKeyEch:
          if (!publicName && ech) {
            if (auto list = p.Ech()) publicName = ech(*list);
          }
          break;
        case dnsmsg::SvcKeyIpv4Hint:
          if (auto h = p.Ipv4Hint(); h && !h->empty()) v4 = true;
          break;
        case dnsmsg::SvcKeyIpv6Hint:
          if (auto h = p.Ipv6Hint(); h && !h->empty()) v6 = true;
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) {
    std::string s = "alpn:";
    for (size_t i = 0; i < alpn.size(); ++i) {
      if (i) s += ',';
      s += alpn[i];
    }
    parts.push_back(std::move(s));
  }
  if (publicName) parts.push_back("pn:" + *publicName);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ';';
    out += parts[i];
  }
  return out;
}

std::string msgToLogString(const dnsmsg::Msg& m) {
  if (m.Question.empty()) {
    std::vector<std::string> ips;
    for (const auto& ip : msgToIP(m)) ips.push_back(ip.String());
    return textfmt::ListV(ips) + " ";
  }
  uint16_t t = m.Question[0].Type;
  if (t == dnsmsg::TypeHTTPS) return fmt::format("[{}] {}", msgToHTTPSRRInfo(m), dnsmsg::TypeString(t));
  std::vector<std::string> ips;
  for (const auto& ip : msgToIP(m)) ips.push_back(ip.String());
  return fmt::format("{} {}", textfmt::ListV(ips), dnsmsg::TypeString(t));
}

// ---- option wrappers

asio::awaitable<Result<dnsmsg::Msg>> clientWithDisableTypes::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  for (const auto& q : m.Question) {
    if (disableTypes_.count(q.Type)) co_return handleMsgWithEmptyAnswer(m);
  }
  auto r = co_await c_->ExchangeContext(std::move(ctx), m);
  if (!r) co_return r;
  r->RemoveIf([this](const dnsmsg::RR& rr) { return disableTypes_.count(rr.Type) > 0; });
  co_return r;
}

asio::awaitable<Result<dnsmsg::Msg>> clientWithEdns0Subnet::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  dnsmsg::Msg copy = m.Copy();
  setEdns0Subnet(copy, ecsPrefix_, ecsOverride_);
  co_return co_await c_->ExchangeContext(std::move(ctx), copy);
}

dnsClientPtr wrapClientWithDisableTypes(dnsClientPtr c, const Params& params) {
  std::set<uint16_t> types;
  if (ParamTrue(params, "disable-ipv4")) types.insert(dnsmsg::TypeA);
  if (ParamTrue(params, "disable-ipv6")) types.insert(dnsmsg::TypeAAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [k, v] : params) {
    if (k.rfind(kPrefix, 0) != 0 || v != "true") continue;
    std::string_view num(k);
    num.remove_prefix(kPrefix.size());
    uint16_t t = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    if (ec != std::errc() || ptr != num.data() + num.size() || num.empty()) continue;
    if (dnsmsg::TypeName(t).empty()) continue;
    types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

dnsClientPtr wrapClientWithEdns0Subnet(dnsClientPtr c, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  const std::string& text = it->second;
  std::optional<netip::Prefix> prefix = netip::Prefix::Parse(text);
  if (!prefix) {
    if (auto ip = netip::IPAddr::Parse(text)) {
      netip::IPAddr a = ip->WithZone("");
      prefix = netip::Prefix(a, a.BitLen());
    }
  }
  if (!prefix || !prefix->IsValid()) {
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), text);
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}", c->Address(), prefix->String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), *prefix, ParamTrue(params, "ecs-override"));
}

dnsClientPtr rewrapClient(dnsClientPtr c, const Params& params) {
  while (auto* w = dynamic_cast<wrappingClient*>(c.get())) c = w->Unwrap();
  c = wrapClientWithEdns0Subnet(std::move(c), params);
  return wrapClientWithDisableTypes(std::move(c), params);
}

namespace {

// A kind this build cannot speak: every query fails with why.
class unsupportedClient final : public dnsClient {
 public:
  unsupportedClient(std::string addr, Error why) : addr_(std::move(addr)), why_(std::move(why)) {}
  std::string Address() const override { return addr_; }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg&) override { co_return why_; }
  void ResetConnection() override {}

 private:
  std::string addr_;
  Error why_;
};

}  // namespace

std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, std::shared_ptr<resolver::Resolver> r) {
  std::vector<dnsClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    dnsClientPtr c;
    if (s.Net == "tls") {
      c = newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "quic") {
      c = newDoQ(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "rcode") {
      auto rc = newRCodeClient(s.Addr);
      if (rc) {
        c = *rc;
      } else {
        c = std::make_shared<unsupportedClient>("rcode://" + s.Addr, rc.error());
      }
    } else if (s.Net == "dhcp") {
      c = newDHCPClient(s.Addr);
    } else if (s.Net == "system") {
      c = newSystemClient();
    } else if (s.Net == "easytier") {
      c = std::make_shared<easyTierDNSClient>(s.Addr);
    } else if (s.Net == "tailscale") {
      c = std::make_shared<tailscaleDNSClient>(s.Addr);
    } else {
      c = newClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    out.push_back(rewrapClient(std::move(c), s.Params));
  }
  return out;
}

// ---- racing a group

namespace {

using MsgPtr = std::shared_ptr<dnsmsg::Msg>;

asio::awaitable<Result<MsgPtr>> exchangeOne(Context::Ptr ctx, dnsClientPtr c, std::shared_ptr<const dnsmsg::Msg> q,
                                            std::string domain, std::string qtype) {
  std::string addr = c->Address();
  log::Debugln("[DNS] resolve {} {} from {}", domain, qtype, addr);
  auto r = co_await c->ExchangeContext(std::move(ctx), *q);
  if (!r) co_return r.error();
  if (r->Rcode == dnsmsg::RcodeServerFailure || r->Rcode == dnsmsg::RcodeRefused) {
    co_return Error::New(fmt::format("server failure: {}", dnsmsg::RcodeString(r->Rcode)));
  }
  if (log::detail::Wanted(log::LogLevel::kDebug)) log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*r), addr);
  co_return std::make_shared<dnsmsg::Msg>(std::move(*r));
}

}  // namespace

asio::awaitable<Result<batchResult>> batchExchange(Context::Ptr ctx, std::vector<dnsClientPtr> clients,
                                                   const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  // One client under a context that ends within the time-out anyway: asked
  // in this task, with no picker, task or timer of its own.
  if (clients.size() == 1 && !dynamic_cast<rcodeClient*>(clients[0].get())) {
    const auto deadline = ctx->Deadline();
    if (deadline && *deadline <= Context::Clock::now() + DefaultDNSTimeout) {
      std::string domain, qtype;
      if (!m.Question.empty()) {
        domain = trimDomain(m.Question[0].Name);
        qtype = dnsmsg::TypeString(m.Question[0].Type);
      }
      auto r = co_await exchangeOne(ctx, clients[0], std::shared_ptr<const dnsmsg::Msg>(&m, [](const dnsmsg::Msg*) {}),
                                    std::move(domain), std::move(qtype));
      if (r) co_return batchResult{std::move(**r), true};
      co_return Error::WithCause(
          fmt::format("{}, first error: {}", ErrAllDNSRequestsFailed.Message(), r.error().Message()),
          Error::Join({ErrAllDNSRequestsFailed, r.error()}));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto [fast, fctx] = picker::WithTimeout<MsgPtr>(ex, ctx, DefaultDNSTimeout);
  struct Closer {
    picker::Picker<MsgPtr>& p;
    ~Closer() { p.Close(); }
  } closer{fast};

  std::string domain, qtype;
  if (!m.Question.empty()) {
    domain = trimDomain(m.Question[0].Name);
    qtype = dnsmsg::TypeString(m.Question[0].Type);
  }
  auto query = std::make_shared<const dnsmsg::Msg>(m.Copy());
  for (const auto& c : clients) {
    if (dynamic_cast<rcodeClient*>(c.get())) {
      auto r = co_await c->ExchangeContext(ctx, *query);
      if (!r) co_return r.error();
      co_return batchResult{std::move(*r), false};
    }
    fast.Go([c, query, domain, qtype](Context::Ptr pctx) { return exchangeOne(std::move(pctx), c, query, domain, qtype); });
  }
  MsgPtr won = co_await fast.Wait();
  if (won) co_return batchResult{std::move(*won), true};
  Error first = fast.Error();
  if (!first) co_return ErrAllDNSRequestsFailed;
  co_return Error::WithCause(fmt::format("{}, first error: {}", ErrAllDNSRequestsFailed.Message(), first.Message()),
                             Error::Join({ErrAllDNSRequestsFailed, first}));
}

}  // namespace veltrane::dns
