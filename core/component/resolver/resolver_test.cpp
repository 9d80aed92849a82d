#include "core/component/resolver/resolver.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace veltrane::resolver {
namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

netip::IPAddr IP(std::string_view s) { return *netip::IPAddr::Parse(s); }

std::vector<std::string> Texts(const IPList& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// A resolver that answers from fixed lists and records what it was asked.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::string name, bool usable = true) : name_(std::move(name)), usable_(usable) {}

  IPList v4{IP("10.0.0.4")};
  IPList v6{IP("2001:db8::6")};
  Error fail;  // when set, every lookup fails with it
  std::vector<uint8_t> ech{1, 2, 3};

  bool Invalid() const override { return usable_; }
  asio::awaitable<Result<IPList>> LookupIP(Context::Ptr, std::string host) override {
    Record("LookupIP", host);
    if (fail) co_return fail;
    IPList all = v4;
    all.insert(all.end(), v6.begin(), v6.end());
    co_return all;
  }
  asio::awaitable<Result<IPList>> LookupIPv4(Context::Ptr, std::string host) override {
    Record("LookupIPv4", host);
    if (fail) co_return fail;
    co_return v4;
  }
  asio::awaitable<Result<IPList>> LookupIPv6(Context::Ptr, std::string host) override {
    Record("LookupIPv6", host);
    if (fail) co_return fail;
    co_return v6;
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string host) override {
    Record("ResolveECH", host);
    co_return ech;
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg&) override {
    co_return ErrIPNotFound;
  }
  void ClearCache() override { Background("ClearCache"); }
  void ResetConnection() override { Background("ResetConnection"); }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits for a background call; gives whether it ran off the caller's thread.
  bool WaitBackground(const std::string& what, std::thread::id caller) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        auto it = background_.find(what);
        if (it != background_.end()) return it->second != caller;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << name_ << ": no " << what;
    return false;
  }

 private:
  void Record(const char* op, const std::string& host) {
    std::lock_guard lk(mu_);
    calls_.push_back(name_ + "." + op + "(" + host + ")");
  }
  void Background(const std::string& what) {
    std::lock_guard lk(mu_);
    background_[what] = std::this_thread::get_id();
  }
  std::string name_;
  bool usable_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::thread::id> background_;
};

TEST(ResolverState, StartsWithIPv6OffAndOnlyTheSystemResolver) {
  EXPECT_TRUE(GlobalDisableIPv6.Load());
  EXPECT_FALSE(GlobalIP4PConvert.Load());
  EXPECT_FALSE(GlobalUseSystemHosts.Load());
  EXPECT_FALSE(GlobalResolver.Load());
  EXPECT_FALSE(GlobalProxyResolver.Load());
  EXPECT_FALSE(GlobalDirectResolver.Load());
  EXPECT_FALSE(GlobalEnhancer.Load());
  EXPECT_FALSE(GlobalDnsService.Load());
  EXPECT_TRUE(GlobalSystemResolver());
}

// Sets up the process-wide state for one test and restores it afterwards.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHosts_ = GlobalHosts.Load();
    savedDisable6_ = GlobalDisableIPv6.Load();
    savedIP4P_ = GlobalIP4PConvert.Load();
    savedUseSys_ = GlobalUseSystemHosts.Load();
    savedSystem_ = GlobalSystemResolver();
    GlobalUseSystemHosts.Store(false);  // keep the machine's /etc/hosts out
    system_ = std::make_shared<FakeResolver>("system");
    system_->v4 = {IP("10.9.9.4")};
    system_->v6 = {IP("2001:db8::99")};
    SetSystemResolver(system_);
    dns_ = std::make_shared<FakeResolver>("dns");
    unusable_ = std::make_shared<FakeResolver>("unusable", false);
  }
  void TearDown() override {
    GlobalHosts.Store(savedHosts_);
    GlobalDisableIPv6.Store(savedDisable6_);
    GlobalIP4PConvert.Store(savedIP4P_);
    GlobalUseSystemHosts.Store(savedUseSys_);
    SetSystemResolver(savedSystem_);
    GlobalResolver.Store(nullptr);
    GlobalEnhancer.Store(nullptr);
    GlobalDnsService.Store(nullptr);
  }
  void SetHosts(std::vector<hosts::HostEntry> entries) {
    auto h = hosts::ParseHosts(entries);
    ASSERT_TRUE(h) << h.error().Message();
    GlobalHosts.Store(*h);
  }
  std::vector<std::string> AllCalls() const {
    auto a = dns_->Calls(), b = system_->Calls(), c = unusable_->Calls();
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  }

  asio::io_context io_;
  std::shared_ptr<FakeResolver> system_, dns_, unusable_;

 private:
  hosts::HostsPtr savedHosts_;
  bool savedDisable6_ = true, savedIP4P_ = false, savedUseSys_ = false;
  ResolverPtr savedSystem_;
};

enum class Op { kIP, kIPv4, kIPv6 };

asio::awaitable<Result<IPList>> Lookup(Op op, std::string host, ResolverPtr r) {
  auto ctx = Context::Background();
  switch (op) {
    case Op::kIP: co_return co_await LookupIPWithResolver(ctx, std::move(host), std::move(r));
    case Op::kIPv4: co_return co_await LookupIPv4WithResolver(ctx, std::move(host), std::move(r));
    case Op::kIPv6: co_return co_await LookupIPv6WithResolver(ctx, std::move(host), std::move(r));
  }
  co_return ErrIPNotFound;
}

TEST_F(ResolverTest, LookupsFollowTheFixedOrder) {
  SetHosts({
      {"both.example", {"10.1.1.1", "2001:db8::11"}},
      {"only6.example", {"2001:db8::12"}},
      {"only4.example", {"10.1.1.3"}},
      {"1.2.3.4", {"10.1.1.4"}},  // hosts come before literals
  });
  enum Res { kNone, kDns, kUnusable };
  struct Case {
    std::string title;
    Op op;
    std::string host;
    Res res;
    bool disable6;
    std::vector<std::string> want;  // addresses, or the error text
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"hosts entry, v4 part", Op::kIPv4, "both.example", kDns, false, {"10.1.1.1"}, {}},
      {"hosts entry with only IPv6 falls through for IPv4", Op::kIPv4, "only6.example", kDns, false, {"10.0.0.4"},
       {"dns.LookupIPv4(only6.example)"}},
      {"hosts entry, v6 part", Op::kIPv6, "both.example", kDns, false, {"2001:db8::11"}, {}},
      {"hosts entry with only IPv4 falls through for IPv6", Op::kIPv6, "only4.example", kNone, false,
       {"2001:db8::99"}, {"system.LookupIPv6(only4.example)"}},
      {"hosts entry answers both families while IPv6 is off", Op::kIP, "both.example", kDns, true,
       {"10.1.1.1", "2001:db8::11"}, {}},
      {"IPv6 lookups fail first while IPv6 is off", Op::kIPv6, "both.example", kDns, true, {"ipv6 disabled"}, {}},
      {"a hosts entry for a literal wins", Op::kIPv4, "1.2.3.4", kDns, false, {"10.1.1.4"}, {}},
      {"IPv4 literal", Op::kIPv4, "5.6.7.8", kDns, false, {"5.6.7.8"}, {}},
      {"mapped literal unmapped for IPv4", Op::kIPv4, "::ffff:5.6.7.8", kDns, false, {"5.6.7.8"}, {}},
      {"IPv6 literal for IPv4", Op::kIPv4, "2001:db8::1", kDns, false, {"ip version error"}, {}},
      {"IPv4 literal for IPv6", Op::kIPv6, "5.6.7.8", kDns, false, {"ip version error"}, {}},
      {"mapped literal for IPv6", Op::kIPv6, "::ffff:5.6.7.8", kDns, false, {"ip version error"}, {}},
      {"IPv6 literal", Op::kIPv6, "2001:db8::1", kDns, false, {"2001:db8::1"}, {}},
      {"name through the usable resolver", Op::kIPv4, "name.example", kDns, false, {"10.0.0.4"},
       {"dns.LookupIPv4(name.example)"}},
      {"unusable resolver counts as none", Op::kIPv4, "name.example", kUnusable, false, {"10.9.9.4"},
       {"system.LookupIPv4(name.example)"}},
      {"LookupIP through the resolver", Op::kIP, "name.example", kDns, false, {"10.0.0.4", "2001:db8::6"},
       {"dns.LookupIP(name.example)"}},
      {"LookupIP asks only IPv4 while IPv6 is off", Op::kIP, "name.example", kDns, true, {"10.0.0.4"},
       {"dns.LookupIPv4(name.example)"}},
      {"LookupIP leaves a literal to the resolver", Op::kIP, "5.6.7.8", kDns, false, {"10.0.0.4", "2001:db8::6"},
       {"dns.LookupIP(5.6.7.8)"}},
      {"LookupIP of a literal without resolver", Op::kIP, "::ffff:5.6.7.8", kNone, false, {"5.6.7.8"}, {}},
      {"LookupIP without resolver asks the system", Op::kIP, "name.example", kNone, false,
       {"10.9.9.4", "2001:db8::99"}, {"system.LookupIP(name.example)"}},
      {"LookupIP without resolver, IPv6 off", Op::kIP, "name.example", kUnusable, true, {"10.9.9.4"},
       {"system.LookupIPv4(name.example)"}},
      {"LookupIP without resolver, IPv6 off, v6 literal", Op::kIP, "2001:db8::1", kNone, true,
       {"ip version error"}, {}},
  };
  for (const auto& c : cases) {
    dns_ = std::make_shared<FakeResolver>("dns");
    system_ = std::make_shared<FakeResolver>("system");
    system_->v4 = {IP("10.9.9.4")};
    system_->v6 = {IP("2001:db8::99")};
    SetSystemResolver(system_);
    unusable_ = std::make_shared<FakeResolver>("unusable", false);
    GlobalDisableIPv6.Store(c.disable6);
    ResolverPtr r = c.res == kDns ? ResolverPtr(dns_) : c.res == kUnusable ? ResolverPtr(unusable_) : nullptr;
    auto got = vt::RunCo(io_, Lookup(c.op, c.host, r));
    std::vector<std::string> texts = got ? Texts(*got) : std::vector<std::string>{got.error().Message()};
    EXPECT_EQ(texts, c.want) << c.title;
    EXPECT_EQ(AllCalls(), c.calls) << c.title;
  }
}

TEST_F(ResolverTest, ErrorsAreInspectable) {
  GlobalDisableIPv6.Store(true);
  auto r = vt::RunCo(io_, LookupIPv6WithResolver(Context::Background(), "x.example", dns_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIPv6Disabled));
  GlobalDisableIPv6.Store(false);
  r = vt::RunCo(io_, LookupIPv6WithResolver(Context::Background(), "1.2.3.4", dns_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIPVersion));

  // A resolver's error passes through unchanged.
  dns_->fail = Error::New("upstream exploded");
  auto one = vt::RunCo(io_, ResolveIPWithResolver(Context::Background(), "x.example", dns_));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), dns_->fail);

  // An empty answer: the not-found error wrapped with the host.
  dns_->fail = Error();
  dns_->v4.clear();
  dns_->v6.clear();
  for (auto* fn : {&ResolveIPWithResolver, &ResolveIPPrefer6WithResolver, &ResolveIPv4WithResolver,
                   &ResolveIPv6WithResolver}) {
    auto e = vt::RunCo(io_, (*fn)(Context::Background(), "empty.example", dns_));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "couldn't find ip: empty.example");
    EXPECT_TRUE(e.error().Is(ErrIPNotFound));
  }
}

TEST_F(ResolverTest, ResolveOnePrefersAFamilyAndPicksAtRandom) {
  GlobalDisableIPv6.Store(false);
  dns_->v4 = {IP("10.0.0.1")};
  dns_->v6 = {IP("2001:db8::1"), IP("2001:db8::2")};
  std::set<std::string> v6seen;
  for (int i = 0; i < 100; ++i) {
    auto a = vt::RunCo(io_, ResolveIPWithResolver(Context::Background(), "x.example", dns_));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->String(), "10.0.0.1");
    auto b = vt::RunCo(io_, ResolveIPPrefer6WithResolver(Context::Background(), "x.example", dns_));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Is6()) << b->String();
    v6seen.insert(b->String());
  }
  EXPECT_EQ(v6seen.size(), 2u) << "both IPv6 addresses are picked";

  // A mapped address counts as IPv4 and is returned as listed.
  dns_->v4 = {};
  dns_->v6 = {IP("2001:db8::1"), IP("::ffff:10.0.0.9")};
  auto m = vt::RunCo(io_, ResolveIPWithResolver(Context::Background(), "x.example", dns_));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->String(), "::ffff:10.0.0.9");
  // Only one family present: that one, whatever the preference.
  dns_->v6 = {IP("2001:db8::1")};
  auto only6 = vt::RunCo(io_, ResolveIPWithResolver(Context::Background(), "x.example", dns_));
  ASSERT_TRUE(only6);
  EXPECT_EQ(only6->String(), "2001:db8::1");
}

TEST_F(ResolverTest, ResolveECHIgnoresHostsAndPrefersAUsableResolver) {
  SetHosts({{"ech.example", {"10.0.0.1"}}});
  auto a = vt::RunCo(io_, ResolveECHWithResolver(Context::Background(), "ech.example", dns_));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<uint8_t>{1, 2, 3}));
  auto b = vt::RunCo(io_, ResolveECHWithResolver(Context::Background(), "ech.example", unusable_));
  ASSERT_TRUE(b);
  EXPECT_EQ(AllCalls(), (std::vector<std::string>{"dns.ResolveECH(ech.example)", "system.ResolveECH(ech.example)"}));
}

TEST_F(ResolverTest, SystemResolverIsNeverNone) {
  SetSystemResolver(nullptr);
  ResolverPtr stand_in = GlobalSystemResolver();
  ASSERT_TRUE(stand_in);
  EXPECT_FALSE(stand_in->Invalid());
  auto r = vt::RunCo(io_, LookupIPv4WithResolver(Context::Background(), "name.example", nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIPNotFound));
}

TEST_F(ResolverTest, IP4PConversion) {
  struct Case {
    bool on;
    std::string addr, port, wantAddr, wantPort;
  };
  const Case cases[] = {
      {true, "2001:0:0:0:0:1f90:c0a8:0101", "443", "192.168.1.1", "8080"},
      {true, "2001::ffff:102:304", "1", "1.2.3.4", "65535"},
      {true, "2001:db8::1", "443", "2001:db8::1", "443"},    // outside 2001:0::/32
      {true, "2001:1::1f90:c0a8:101", "443", "2001:1::1f90:c0a8:101", "443"},
      {true, "32.1.0.0", "443", "32.1.0.0", "443"},          // IPv4 is never examined
      {false, "2001:0:0:0:0:1f90:c0a8:0101", "443", "2001::1f90:c0a8:101", "443"},
  };
  for (const auto& c : cases) {
    GlobalIP4PConvert.Store(c.on);
    auto [a, p] = LookupIP4P(IP(c.addr), c.port);
    EXPECT_EQ(a.String(), c.wantAddr) << c.addr;
    EXPECT_EQ(p, c.wantPort) << c.addr;
  }
}

class FakeEnhancer : public Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  bool MappingEnabled() const override { return false; }
  bool IsFakeIP(const netip::IPAddr&) const override { return true; }
  bool IsFakeBroadcastIP(const netip::IPAddr&) const override { return false; }
  bool IsExistFakeIP(const netip::IPAddr&) const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const netip::IPAddr& ip) const override {
    if (ip == IP("198.18.0.5")) return {"fake.example", true};
    return {"", false};
  }
  void InsertHostByIP(const netip::IPAddr&, std::string) override {}
  Error FlushFakeIP() override { return {}; }
  void StoreFakePoolState() override {}
};

TEST_F(ResolverTest, FindHostByIPAsksTheEnhancer) {
  EXPECT_EQ(FindHostByIP(IP("198.18.0.5")), std::make_pair(std::string(), false));
  GlobalEnhancer.Store(std::make_shared<FakeEnhancer>());
  EXPECT_EQ(FindHostByIP(IP("198.18.0.5")), std::make_pair(std::string("fake.example"), true));
  EXPECT_EQ(FindHostByIP(IP("198.18.0.6")), std::make_pair(std::string(), false));
}

TEST_F(ResolverTest, ClearCacheAndResetConnectionRunInTheBackground) {
  GlobalResolver.Store(dns_);
  auto me = std::this_thread::get_id();
  ClearCache();
  EXPECT_TRUE(dns_->WaitBackground("ClearCache", me));
  EXPECT_TRUE(system_->WaitBackground("ClearCache", me));
  ResetConnection();
  EXPECT_TRUE(dns_->WaitBackground("ResetConnection", me));
  EXPECT_TRUE(system_->WaitBackground("ResetConnection", me));

  GlobalResolver.Store(nullptr);  // without a DNS resolver only the system one is asked
  auto sys2 = std::make_shared<FakeResolver>("system2");
  SetSystemResolver(sys2);
  ClearCache();
  EXPECT_TRUE(sys2->WaitBackground("ClearCache", me));
}

TEST(SystemDnsBlacklist, AddRemoveAndTest) {
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe:dcba:9876::2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.1", "198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.1"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({}));
  RemoveSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  RemoveSystemDnsBlacklist({"fdfe:dcba:9876::2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
}

// A DNS service that answers A questions with `count` records, or fails.
class FakeService : public Service {
 public:
  size_t count = 1;
  uint16_t rcode = dnsmsg::RcodeSuccess;
  Error fail;
  std::vector<dnsmsg::Msg> seen;

  asio::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context::Ptr ctx, const dnsmsg::Msg& q) override {
    seen.push_back(q);
    if (fail) co_return fail;
    dnsmsg::Msg m;
    m.Id = 0x1111;  // replaced by the query's id
    m.Rcode = rcode;
    m.Question.push_back({"other.example.", dnsmsg::TypeA, dnsmsg::ClassINET});
    m.Question.push_back({"another.example.", dnsmsg::TypeA, dnsmsg::ClassINET});
    for (size_t i = 0; i < count; ++i) {
      dnsmsg::RR rr;
      rr.Name = q.Question.empty() ? "." : q.Question[0].Name;
      rr.Type = dnsmsg::TypeA;
      rr.Ttl = 60;
      rr.Data = dnsmsg::AddrData{netip::IPAddr::V4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i))};
      m.Answer.push_back(std::move(rr));
    }
    co_return m;
  }
};

std::vector<uint8_t> Query(uint16_t id, std::optional<uint16_t> edns, bool cd = true) {
  dnsmsg::Msg q;
  q.SetQuestion("big.example.", dnsmsg::TypeA);
  q.Id = id;
  q.CheckingDisabled = cd;
  if (edns) q.SetEdns0(*edns, false);
  auto b = dnsmsg::Pack(q);
  EXPECT_TRUE(b);
  return *b;
}

dnsmsg::Msg Reply(std::span<const uint8_t> b) {
  auto m = dnsmsg::Unpack(b);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dnsmsg::Msg{};
}

asio::awaitable<Result<std::vector<uint8_t>>> RelayOne(std::vector<uint8_t> query, size_t out_size, size_t max,
                                                       bool* in_place) {
  std::vector<uint8_t> out(out_size);
  auto r = co_await relayDnsPacket(Context::Background(), query, out, max);
  if (!r) co_return r.error();
  *in_place = r->InPlace();
  if (r->InPlace()) {
    EXPECT_EQ(r->Bytes().data(), out.data());
  }
  co_return std::vector<uint8_t>(r->Bytes().begin(), r->Bytes().end());
}

TEST_F(ResolverTest, RelayPacketAnswersWithServfailWithoutAService) {
  bool in_place = false;
  auto r = vt::RunCo(io_, RelayOne(Query(0xBEEF, std::nullopt), 2048, 2048, &in_place));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(in_place);
  dnsmsg::Msg m = Reply(*r);
  EXPECT_EQ(m.Id, 0xBEEF);
  EXPECT_TRUE(m.Response);
  EXPECT_EQ(m.Rcode, dnsmsg::RcodeServerFailure);
  EXPECT_TRUE(m.RecursionDesired);
  EXPECT_TRUE(m.CheckingDisabled);
  ASSERT_EQ(m.Question.size(), 1u);
  EXPECT_EQ(m.Question[0].Name, "big.example.");
  EXPECT_TRUE(m.Answer.empty());

  // A failing service gives the same.
  auto svc = std::make_shared<FakeService>();
  svc->fail = Error::New("handler failed");
  GlobalDnsService.Store(svc);
  r = vt::RunCo(io_, RelayOne(Query(7, 1232), 2048, 2048, &in_place));
  ASSERT_TRUE(r);
  EXPECT_EQ(Reply(*r).Rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(Reply(*r).Id, 7);
}

TEST_F(ResolverTest, RelayPacketTruncatesToTheClientAndTheLimit) {
  auto svc = std::make_shared<FakeService>();
  svc->count = 400;  // about 6 KB packed
  GlobalDnsService.Store(svc);
  struct Case {
    std::optional<uint16_t> edns;
    size_t max;
    size_t limit;  // 0: not truncated
  };
  const Case cases[] = {
      {4096, 2048, 2048}, {std::nullopt, 2048, 512}, {1232, 2048, 1232}, {std::nullopt, 0, 0}, {4096, 0, 0},
  };
  for (const auto& c : cases) {
    bool in_place = false;
    auto r = vt::RunCo(io_, RelayOne(Query(0x4242, c.edns), 16382, c.max, &in_place));
    ASSERT_TRUE(r) << r.error().Message();
    dnsmsg::Msg m = Reply(*r);
    EXPECT_EQ(m.Id, 0x4242);
    ASSERT_EQ(m.Question.size(), 1u) << "the query's question is the only one";
    EXPECT_EQ(m.Question[0].Name, "big.example.");
    if (c.limit > 0) {
      EXPECT_LE(r->size(), c.limit);
      EXPECT_GT(r->size(), c.limit - 40) << "as many records as fit";
      EXPECT_TRUE(m.Truncated);
      EXPECT_LT(m.Answer.size(), 400u);
    } else {
      EXPECT_FALSE(m.Truncated);
      EXPECT_EQ(m.Answer.size(), 400u);
    }
  }
}

TEST_F(ResolverTest, RelayPacketKeepsTheRcodeAndSpillsWhenTheBufferIsSmall) {
  auto svc = std::make_shared<FakeService>();
  svc->rcode = dnsmsg::RcodeNameError;
  svc->count = 50;
  GlobalDnsService.Store(svc);
  bool in_place = true;
  auto r = vt::RunCo(io_, RelayOne(Query(9, std::nullopt), 100, 0, &in_place));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(in_place) << "the reply does not fit 100 bytes";
  dnsmsg::Msg m = Reply(*r);
  EXPECT_EQ(m.Rcode, dnsmsg::RcodeNameError);
  EXPECT_EQ(m.Answer.size(), 50u);

  // A malformed query gives an error and no reply.
  std::vector<uint8_t> junk{1, 2, 3};
  auto bad = vt::RunCo(io_, RelayOne(junk, 512, 0, &in_place));
  EXPECT_FALSE(bad);
}

std::string Framed(const std::vector<uint8_t>& q) {
  std::string s;
  s += static_cast<char>(q.size() >> 8);
  s += static_cast<char>(q.size() & 0xff);
  s.append(q.begin(), q.end());
  return s;
}

// The replies of a stream, split at their length prefixes.
std::vector<std::vector<uint8_t>> Unframe(const std::string& w) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 2 <= w.size();) {
    size_t n = (static_cast<uint8_t>(w[i]) << 8) | static_cast<uint8_t>(w[i + 1]);
    EXPECT_LE(i + 2 + n, w.size());
    out.emplace_back(w.begin() + i + 2, w.begin() + std::min(w.size(), i + 2 + n));
    i += 2 + n;
  }
  return out;
}

TEST_F(ResolverTest, RelayConnAnswersEachQueryWithItsId) {
  auto svc = std::make_shared<FakeService>();
  svc->count = 3;
  GlobalDnsService.Store(svc);
  auto conn = vt::ScriptedConn::Make(io_.get_executor(), Framed(Query(1, std::nullopt)) + Framed(Query(2, 4096)),
                                     {.chunks = {1, 3, 5}});
  Error e = vt::RunCo(io_, RelayDnsConn(Context::Background(), conn, 0s));
  EXPECT_FALSE(e) << e.Message();
  EXPECT_TRUE(conn->Closed());
  auto replies = Unframe(conn->Written());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Reply(replies[0]).Id, 1);
  EXPECT_EQ(Reply(replies[1]).Id, 2);
  EXPECT_EQ(Reply(replies[1]).Answer.size(), 3u);
}

TEST_F(ResolverTest, RelayConnLargeAnswerLeavesTheBufferUntruncated) {
  auto svc = std::make_shared<FakeService>();
  svc->count = 1200;  // about 19 KB: more than the 16 KiB buffer holds
  GlobalDnsService.Store(svc);
  auto conn = vt::ScriptedConn::Make(io_.get_executor(), Framed(Query(5, std::nullopt)));
  Error e = vt::RunCo(io_, RelayDnsConn(Context::Background(), conn, 0s));
  EXPECT_FALSE(e) << e.Message();
  auto replies = Unframe(conn->Written());
  ASSERT_EQ(replies.size(), 1u);
  dnsmsg::Msg m = Reply(replies[0]);
  EXPECT_FALSE(m.Truncated);
  EXPECT_EQ(m.Answer.size(), 1200u);
}

TEST_F(ResolverTest, RelayConnEndsOnBadInput) {
  GlobalDnsService.Store(std::make_shared<FakeService>());
  struct Case {
    std::string title;
    std::string input;
    bool wantError;
  };
  std::string longLen = "\x4e\x20";  // 20,000
  const Case cases[] = {
      {"a length above 16,384", longLen + std::string(100, 'x'), false},
      {"a stream cut inside the length", std::string("\x00", 1), false},
      {"a stream cut inside the query", std::string("\x00\x20", 2) + "abc", false},
      {"a malformed query", std::string("\x00\x03", 2) + "abc", true},
  };
  for (const auto& c : cases) {
    auto conn = vt::ScriptedConn::Make(io_.get_executor(), c.input);
    Error e = vt::RunCo(io_, RelayDnsConn(Context::Background(), conn, 0s));
    EXPECT_EQ(bool(e), c.wantError) << c.title << ": " << e.Message();
    EXPECT_TRUE(conn->Written().empty()) << c.title;
    EXPECT_TRUE(conn->Closed()) << c.title;
  }
}

TEST_F(ResolverTest, RelayConnReadTimeoutEndsWithoutError) {
  GlobalDnsService.Store(std::make_shared<FakeService>());
  // The input ends and the connection then waits for more: the read
  // deadline ends the relay.
  auto conn = vt::ScriptedConn::Make(io_.get_executor(), Framed(Query(3, std::nullopt)), {.end = {}});
  Error e = vt::RunCo(io_, RelayDnsConn(Context::Background(), conn, 50ms));
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(Unframe(conn->Written()).size(), 1u);
  EXPECT_TRUE(conn->Closed());
}

TEST_F(ResolverTest, RelayConnWriteErrorEndsWithIt) {
  GlobalDnsService.Store(std::make_shared<FakeService>());
  auto conn = vt::ScriptedConn::Make(io_.get_executor(), Framed(Query(3, std::nullopt)));
  conn->FailWrites(make_error_code(NetErrc::closed));
  Error e = vt::RunCo(io_, RelayDnsConn(Context::Background(), conn, 0s));
  EXPECT_TRUE(e.Is(NetErrc::closed)) << e.Message();
}

}  // namespace
}  // namespace veltrane::resolver
