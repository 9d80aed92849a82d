#include "core/dns/resolver.h"

#include "core/dns/fake_client_test.h"
#include "core/dns/vpn.h"
#include "core/testing/async.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace veltrane::dns {
namespace {

using namespace std::chrono_literals;
using testfakes::Answering;
using testfakes::FakeClient;
using testfakes::Query;
using testing::RunCo;

// Lets io run until cond holds (background tasks of the resolver).
template <typename F>
bool RunUntil(asio::io_context& io, F cond, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!cond() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  io.restart();
  return cond();
}

class SuffixMatcher : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

class PrefixIPMatcher : public constant::IpMatcher {
 public:
  explicit PrefixIPMatcher(std::string p) : p_(*netip::Prefix::Parse(p)) {}
  bool MatchIp(const netip::IPAddr& ip) const override { return p_.Contains(ip); }

 private:
  netip::Prefix p_;
};

// Name servers that reach fake clients through the "tailscale" registry.
class Registered {
 public:
  NameServer Add(const std::string& name, dnsClientPtr c) {
    unregister_.push_back(RegisterTailscaleDnsClient(name, std::move(c)));
    return NameServer{"tailscale", name, nullptr, "", {}, false};
  }
  ~Registered() {
    for (auto& u : unregister_) u();
  }

 private:
  std::vector<UnregisterFunc> unregister_;
};

class ResolverTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(ResolverTest, CacheAgesTTLsAndServesStaleWhileRefreshing) {
  auto up = Answering("fake://up", {"192.0.2.1"}, 0ms, 60);
  auto r = Resolver::New({up}, newLruCache(16));
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto stored = std::make_shared<dnsmsg::Msg>(testfakes::AnswerA(q, {"192.0.2.9"}, 60));
  auto key = cacheKey(q.Question[0]);

  // The cache keeps expiry in whole seconds: the next whole second plus 40
  // leaves 40 whole seconds (and a fraction) from now.
  auto expire = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 40s;
  r->cache().SetWithExpire(key, stored, expire);
  auto fresh = RunCo(io, r->ExchangeContext(nullptr, q));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Answer[0].Ttl, 40u) << "60 reduced by the 20 seconds gone";
  EXPECT_EQ(msgToIP(*fresh)[0].String(), "192.0.2.9");
  EXPECT_EQ(up->calls.load(), 0);

  r->cache().SetWithExpire(key, stored, std::chrono::system_clock::now() - 1s);
  auto stale = RunCo(io, r->ExchangeContext(nullptr, q));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Answer[0].Ttl, 1u);
  EXPECT_EQ(msgToIP(*stale)[0].String(), "192.0.2.9") << "the stale answer first";
  ASSERT_TRUE(RunUntil(io, [&] { return up->calls.load() == 1; })) << "a refresh goes upstream";
  ASSERT_TRUE(RunUntil(io, [&] {
    auto [m, exp, ok] = getMsgFromCache(r->cache(), q.Question[0]);
    return ok && exp > std::chrono::system_clock::now();
  }));
  auto after = RunCo(io, r->ExchangeContext(nullptr, q));
  EXPECT_EQ(msgToIP(*after)[0].String(), "192.0.2.1");
}

TEST_F(ResolverTest, IdenticalQuestionsShareOneExchange) {
  auto up = Answering("fake://up", {"192.0.2.1"}, 100ms);
  auto r = Resolver::New({up}, newLruCache(16));
  constexpr int kN = 50;
  int ok = 0;
  auto one = [](std::shared_ptr<Resolver> r, int* ok) -> asio::awaitable<void> {
    auto q = Query("same.example.", dnsmsg::TypeTXT);
    auto got = co_await r->ExchangeContext(nullptr, q);
    if (got && got->Question[0].Name == "same.example.") ++*ok;
  };
  for (int i = 0; i < kN; ++i) runtime::Spawn(io.get_executor(), one(r, &ok));
  ASSERT_TRUE(RunUntil(io, [&] { return ok == kN; }));
  EXPECT_EQ(up->calls.load(), 1);
  // A question differing in letter case is another question.
  auto upper = RunCo(io, r->ExchangeContext(nullptr, Query("SAME.example.", dnsmsg::TypeTXT)));
  ASSERT_TRUE(upper);
  EXPECT_EQ(up->calls.load(), 2);
}

TEST_F(ResolverTest, FailuresAndTheirTexts) {
  auto r = Resolver::New({testfakes::WithRcode("fake://sf", dnsmsg::RcodeServerFailure)}, newLruCache(16));
  dnsmsg::Msg none;
  auto e = RunCo(io, r->ExchangeContext(nullptr, none));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "should have one question at least");

  auto f = RunCo(io, r->ExchangeContext(nullptr, Query("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");

  EXPECT_FALSE(Resolver::New({}, nullptr)->Invalid());
  EXPECT_TRUE(r->Invalid());
}

TEST_F(ResolverTest, CallerLeavingEarlyStillFillsTheCache) {
  auto up = Answering("fake://up", {"192.0.2.1"}, 400ms);
  auto r = Resolver::New({up}, newLruCache(16));
  auto q = Query("late.example.", dnsmsg::TypeA);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto got = RunCo(io, r->ExchangeContext(ctx, q));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded));
  ASSERT_TRUE(RunUntil(io, [&] { return std::get<2>(getMsgFromCache(r->cache(), q.Question[0])); }));
  auto again = RunCo(io, r->ExchangeContext(nullptr, q));
  ASSERT_TRUE(again);
  EXPECT_LE(up->calls.load(), 2);
}

TEST_F(ResolverTest, LookupsOfLiteralsAndFamilies) {
  auto up = std::make_shared<FakeClient>("fake://up", [](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
    if (q.Question[0].Type == dnsmsg::TypeA) return testfakes::AnswerA(q, {"192.0.2.1"});
    if (q.Question[0].Name == "none.example.") return testfakes::AnswerA(q, {});
    return testfakes::AnswerA(q, {"2001:db8::1"});
  });
  auto r = Resolver::New({up}, newLruCache(16));
  struct Case {
    const char* host;
    int family;  // 0 both, 4, 6
    std::string want;
  } cases[] = {
      {"192.0.2.7", 0, "192.0.2.7"},
      {"::ffff:192.0.2.7", 4, "192.0.2.7"},
      {"192.0.2.7", 6, "ip version error"},
      {"2001:db8::7", 4, "ip version error"},
      {"fe80::1%eth0", 6, "fe80::1%eth0"},
      {"a.example", 4, "192.0.2.1"},
      {"a.example", 6, "2001:db8::1"},
      {"none.example", 6, "couldn't find ip"},
  };
  for (const auto& c : cases) {
    auto aw = c.family == 4   ? r->LookupIPv4(nullptr, c.host)
              : c.family == 6 ? r->LookupIPv6(nullptr, c.host)
                              : r->LookupIP(nullptr, c.host);
    auto got = RunCo(io, std::move(aw));
    std::string text = got ? (got->empty() ? "" : got->front().String()) : got.error().Message();
    EXPECT_EQ(text, c.want) << c.host;
  }
  auto both = RunCo(io, r->LookupIP(nullptr, "a.example"));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].String(), "2001:db8::1");
}

TEST_F(ResolverTest, LateIPv6AnswerIsNotAwaitedPastTheWait) {
  auto up = std::make_shared<FakeClient>("fake://up", [](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
    return testfakes::AnswerA(q, {q.Question[0].Type == dnsmsg::TypeA ? "192.0.2.1" : "2001:db8::1"});
  });
  // The AAAA answer comes 600 ms after the A answer; the default wait is 100 ms.
  auto delayed = std::make_shared<FakeClient>(
      "fake://delayed", [](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> { return testfakes::AnswerA(q, {"2001:db8::1"}); },
      600ms);
  class Split : public dnsClient {
   public:
    Split(dnsClientPtr a, dnsClientPtr aaaa) : a_(std::move(a)), aaaa_(std::move(aaaa)) {}
    std::string Address() const override { return "fake://split"; }
    asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override {
      if (m.Question[0].Type == dnsmsg::TypeA) co_return co_await a_->ExchangeContext(ctx, m);
      co_return co_await aaaa_->ExchangeContext(ctx, m);
    }
    void ResetConnection() override {}

   private:
    dnsClientPtr a_, aaaa_;
  };
  auto r = Resolver::New({std::make_shared<Split>(up, delayed)}, newLruCache(16));
  auto got = RunCo(io, r->LookupIP(nullptr, "a.example"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().String(), "192.0.2.1");
  auto r2 = Resolver::New({std::make_shared<Split>(up, delayed)}, newLruCache(16), 2000ms);
  auto both = RunCo(io, r2->LookupIP(nullptr, "b.example"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u) << "a longer wait takes the IPv6 answer";
}

TEST_F(ResolverTest, EngineQueriesUseRandomIds) {
  std::set<uint16_t> ids;
  auto up = std::make_shared<FakeClient>("fake://up", [&](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
    ids.insert(q.Id);
    return testfakes::AnswerA(q, {"192.0.2.1"});
  });
  auto r = Resolver::New({up}, newLruCache(64));
  for (int i = 0; i < 16; ++i) {
    (void)RunCo(io, r->LookupIPv4(nullptr, fmt::format("h{}.example", i)));
  }
  EXPECT_GE(ids.size(), 14u);
}

class ConfigTest : public ResolverTest {
 protected:
  Registered reg;
};

TEST_F(ConfigTest, FallbackFiltersAndPolicies) {
  auto mainUp = std::make_shared<FakeClient>("fake://main", [](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
    const auto& n = q.Question[0].Name;
    if (n == "poisoned.example.") return testfakes::AnswerA(q, {"10.1.2.3"});
    if (n == "empty.example.") return testfakes::AnswerA(q, {});
    return testfakes::AnswerA(q, {"192.0.2.1"});
  });
  auto fallbackUp = Answering("fake://fallback", {"198.51.100.1"});
  auto policyUp = Answering("fake://policy", {"203.0.113.1"});
  Config cfg;
  cfg.Main = {reg.Add("main", mainUp)};
  cfg.Fallback = {reg.Add("fallback", fallbackUp)};
  cfg.FallbackIPFilter = {std::make_shared<PrefixIPMatcher>("10.0.0.0/8")};
  cfg.FallbackDomainFilter = {std::make_shared<SuffixMatcher>("abroad.example")};
  cfg.NameServerPolicy = {
      Policy{"+.policy.example", nullptr, {reg.Add("policy", policyUp)}},
      Policy{"bad..name", nullptr, {reg.Add("policy", policyUp)}},
      Policy{"", std::make_shared<SuffixMatcher>("matched.example"), {reg.Add("policy", policyUp)}},
      Policy{"other.example", nullptr, {reg.Add("policy", policyUp)}},
  };
  auto rs = NewResolver(cfg);
  EXPECT_EQ(rs->Main->policies().size(), 3u) << "trie, matcher, trie";
  EXPECT_EQ(rs->ProxyResolver, nullptr);
  EXPECT_EQ(rs->DirectResolver, nullptr);

  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"clean.example.", "192.0.2.1"},
      {"poisoned.example.", "198.51.100.1"},
      {"empty.example.", "198.51.100.1"},
      {"www.abroad.example.", "198.51.100.1"},
      {"a.policy.example.", "203.0.113.1"},
      {"x.matched.example.", "203.0.113.1"},
      {"other.example.", "203.0.113.1"},
  };
  for (const auto& c : cases) {
    auto got = RunCo(io, rs->ExchangeContext(nullptr, Query(c.name, dnsmsg::TypeA)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    auto ips = msgToIP(*got);
    ASSERT_FALSE(ips.empty()) << c.name;
    EXPECT_EQ(ips[0].String(), c.want) << c.name;
  }
  int mainCalls = mainUp->calls.load();
  (void)RunCo(io, rs->ExchangeContext(nullptr, Query("only.abroad.example.", dnsmsg::TypeA)));
  EXPECT_EQ(mainUp->calls.load(), mainCalls) << "fallback domains skip the main group";
}

TEST_F(ConfigTest, EqualServersShareOneClientAndResetsReachAll) {
  auto up = Answering("fake://shared", {"192.0.2.1"});
  auto ns = reg.Add("shared", up);
  auto withEcs = ns;
  withEcs.Params["ecs"] = "192.0.2.0/24";
  Config cfg;
  cfg.Main = {ns, ns, withEcs};
  cfg.ProxyServer = {ns};
  cfg.DirectServer = {ns};
  cfg.DirectFollowPolicy = true;
  cfg.NameServerPolicy = {Policy{"a.example", nullptr, {ns}}};
  auto rs = NewResolver(cfg);
  const auto& m = rs->Main->mainClients();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], m[1]);
  auto* w = dynamic_cast<wrappingClient*>(m[2].get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Unwrap(), m[0]) << "transport-equal servers share the transport";
  ASSERT_NE(rs->ProxyResolver, nullptr);
  ASSERT_NE(rs->DirectResolver, nullptr);
  EXPECT_EQ(rs->ProxyResolver->mainClients()[0], m[0]);
  EXPECT_EQ(&rs->DirectResolver->policies(), &rs->Main->policies());
  EXPECT_TRUE(rs->Invalid());
}

// The dynamic type of a cache; typeid of a reference, which has no side effect.
const std::type_info& TypeOf(const dnsCache& cache) { return typeid(cache); }

TEST(NewCache, SizeAndAlgorithm) {
  Config c;
  auto lru = newCache(c);
  c.CacheAlgorithm = "arc";
  auto arc = newCache(c);
  EXPECT_EQ(TypeOf(*lru), TypeOf(*newLruCache(1)));
  EXPECT_EQ(TypeOf(*arc), TypeOf(*newArcCache(1)));
  c.CacheAlgorithm = "unknown";
  EXPECT_EQ(TypeOf(*newCache(c)), TypeOf(*newLruCache(1)));
}

}  // namespace
}  // namespace veltrane::dns
