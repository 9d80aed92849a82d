#include "core/adapter/outboundgroup/group.h"

#include "core/adapter/outbound/base.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace veltrane::adapter::outboundgroup {
namespace {

using constant::AdapterType;
using constant::ProxyPtr;

// An adapter whose dials the test decides: an error, or one end of a
// loopback pair.
class FakeAdapter : public outbound::Base {
 public:
  FakeAdapter(std::string name, AdapterType tp, bool udp)
      : outbound::Base(outbound::NewBaseOption(std::move(name), "", tp, udp, outbound::BasicOption{})) {}

  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr, constant::MetadataPtr) override {
    ++dials;
    if (fail) co_return fail;
    auto& io = *io_;
    auto pair = testing::MakeTcpPair(io);
    server = pair.server;
    co_return outbound::NewConn(pair.client, *this);
  }

  asio::io_context* io_ = nullptr;
  Error fail;
  std::atomic<int> dials{0};
  std::shared_ptr<net::TcpConn> server;
};

// A proxy record whose health the test sets.
class FakeProxy : public constant::Proxy {
 public:
  FakeProxy(std::string name, AdapterType tp = AdapterType::kShadowsocks, bool udp = true)
      : adapter_(std::make_shared<FakeAdapter>(std::move(name), tp, udp)) {}

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view) const override { return alive.load(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return alive.load() ? delay.load() : 65535; }
  asio::awaitable<Result<uint16_t>> URLTest(Context::Ptr, std::string url, utils::IntRanges<uint16_t>) override {
    ++tests;
    lastTestUrl = url;
    if (testResult < 0) {
      alive = false;
      co_return Error::New("timeout");
    }
    alive = aliveAfterTest;
    delay = static_cast<uint16_t>(testResult);
    co_return static_cast<uint16_t>(testResult);
  }
  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, constant::MetadataPtr) override {
    co_return Error::New("no packets here");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::shared_ptr<FakeAdapter> adapter_;
  std::atomic<bool> alive{true};
  std::atomic<uint16_t> delay{0};
  int testResult = 100;  // < 0: the test fails
  bool aliveAfterTest = true;
  std::atomic<int> tests{0};
  std::string lastTestUrl;
};

class FakeProvider : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> ps,
               constant::provider::VehicleType vt = constant::provider::VehicleType::kHTTP)
      : name_(std::move(name)), proxies_(std::move(ps)), vt_(vt) {}

  size_t Count() const override { return proxies_.size(); }
  asio::awaitable<void> HealthCheck() override {
    ++checks;
    if (gate) co_await gate->Wait();
  }
  std::string HealthCheckURL() const override { return url; }
  asio::awaitable<Error> Initial() override { co_return Error{}; }
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, uint32_t) override {}
  void Touch() override { ++touches; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  asio::awaitable<Error> Update() override { co_return Error{}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  uint32_t Version() const override { return version.load(); }

  void Replace(std::vector<ProxyPtr> ps) {
    std::lock_guard lk(mu_);
    proxies_ = std::move(ps);
    ++version;
  }

  std::string name_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  constant::provider::VehicleType vt_;
  std::atomic<uint32_t> version{1};
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  std::shared_ptr<runtime::AsyncEvent> gate;
  std::string url;
};

std::shared_ptr<FakeProxy> P(std::string name, AdapterType tp = AdapterType::kShadowsocks) {
  return std::make_shared<FakeProxy>(std::move(name), tp);
}

std::vector<std::string> Names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p->Name());
  return out;
}

struct Fixture {
  std::shared_ptr<FakeProxy> fallback = P("COMPATIBLE", AdapterType::kCompatible);

  GroupBaseOption Base(std::vector<ProviderPtr> pds, std::string filter = "", std::string exFilter = "",
                       std::string exType = "") {
    auto f = CompileGroupFilters(filter, exFilter, exType);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    GroupBaseOption o;
    o.Name = "g";
    o.Filters = std::move(*f);
    o.EmptyFallback = fallback;
    o.Providers = std::move(pds);
    return o;
  }
};

// ---- member list ----

TEST(GroupBaseTest, FiltersOrderAndDeduplicate) {
  auto a1 = P("hk-1"), a2 = P("us-1"), a3 = P("jp-1");
  auto b1 = P("us-2"), b2 = P("hk-1");
  auto inl = P("inline");
  struct Case {
    std::string filter, exFilter, exType;
    std::vector<std::string> want;
  } cases[] = {
      // Two providers, two parts: by part across providers, then the inline
      // member; the shared name once.
      {"hk`us", "", "", {"hk-1", "us-1", "us-2", "inline"}},
      // One part: each provider filters alone, the shared name stays twice.
      {"hk", "", "", {"hk-1", "hk-1", "inline"}},
      // No filter: everything in provider order.
      {"", "", "", {"hk-1", "us-1", "jp-1", "us-2", "hk-1", "inline"}},
      // exclude-filter also removes inline members.
      {"", "inline|jp", "", {"hk-1", "us-1", "us-2", "hk-1"}},
      // An empty part matches every name.
      {"zz`", "", "", {"hk-1", "us-1", "jp-1", "us-2", "inline"}},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto pa = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a1, a2, a3});
    auto pb = std::make_shared<FakeProvider>("b", std::vector<ProxyPtr>{b1, b2});
    auto pc = std::make_shared<FakeProvider>("g", std::vector<ProxyPtr>{inl},
                                             constant::provider::VehicleType::kCompatible);
    auto g = NewSelector("", fx.Base({pa, pb, pc}, c.filter, c.exFilter, c.exType), {});
    EXPECT_EQ(Names(g->Proxies()), c.want) << "filter " << c.filter << " exclude " << c.exFilter;
  }
}

TEST(GroupBaseTest, ExcludeTypeIgnoresCaseButWholeWords) {
  Fixture fx;
  auto pd = std::make_shared<FakeProvider>(
      "a", std::vector<ProxyPtr>{P("ss", AdapterType::kShadowsocks), P("ssr", AdapterType::kShadowsocksR),
                                 P("vm", AdapterType::kVmess), P("tr", AdapterType::kTrojan)});
  auto g = NewSelector("", fx.Base({pd}, "", "", "shadowsocks|vmess"), {});
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"ssr", "tr"}));
}

TEST(GroupBaseTest, EmptyListGivesFallbackAndIsNotCached) {
  Fixture fx;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{});
  auto g = NewSelector("", fx.Base({pd}), {});
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));
  // Same version, now with members: the empty answer was not cached.
  {
    std::lock_guard lk(pd->mu_);
    pd->proxies_ = {P("x")};
  }
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"x"}));
  // A filled cache is kept until the version moves.
  {
    std::lock_guard lk(pd->mu_);
    pd->proxies_ = {P("y")};
  }
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"x"}));
  pd->Replace({P("z")});
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"z"}));
}

TEST(GroupBaseTest, TouchOnlyWhenAsked) {
  Fixture fx;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{P("x")});
  auto g = NewSelector("", fx.Base({pd}), {});
  g->GetProxies(false);
  EXPECT_EQ(pd->touches.load(), 0);
  g->GetProxies(true);
  EXPECT_EQ(pd->touches.load(), 1);
}

TEST(GroupBaseTest, BadFilterIsAnError) {
  auto f = CompileGroupFilters("ok`(unclosed", "", "");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Message().find("(unclosed"), std::string::npos) << f.error().Message();
  EXPECT_FALSE(CompileGroupFilters("", "[", "").ok());
}

// ---- group delay test ----

TEST(GroupBaseTest, GroupDelayTest) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a"), b = P("b"), c = P("c");
  a->testResult = 30;
  b->testResult = -1;
  c->testResult = 70;
  c->aliveAfterTest = false;  // outside the expected ranges: still listed
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a, b, c});
  auto g = NewSelector("", fx.Base({pd}), {});
  auto [delays, err] = testing::RunCo(io, g->URLTest(Context::Background(), "http://t/", {}));
  EXPECT_FALSE(err);
  EXPECT_EQ(delays, (DelayMap{{"a", 30}, {"c", 70}}));

  a->testResult = -1;
  c->testResult = -1;
  auto [none, err2] = testing::RunCo(io, g->URLTest(Context::Background(), "http://t/", {}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(err2.Message(), "get delay: all proxies timeout");
}

// ---- failure window ----

struct FailFixture : Fixture {
  asio::io_context io;
  std::shared_ptr<FakeProvider> pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{P("x")});

  std::shared_ptr<Fallback> Make(int64_t timeout = 0) {
    auto o = Base({pd});
    o.TestTimeout = timeout;
    return NewFallback(std::move(o), {});
  }
  void Fail(GroupBase& g, AdapterType tp, Error err) {
    g.onDialFailed(io.get_executor(), tp, err);
    io.run();
    io.restart();
  }
};

TEST(GroupBaseTest, FailuresThatNeverCount) {
  FailFixture fx;
  auto g = fx.Make();
  for (AdapterType tp : {AdapterType::kDirect, AdapterType::kReject, AdapterType::kRejectDrop,
                         AdapterType::kCompatible, AdapterType::kPass}) {
    fx.Fail(*g, tp, Error::New("boom"));
  }
  fx.Fail(*g, AdapterType::kShadowsocks, Error::Wrap("dial", outbound::ErrNoSupport));
  EXPECT_EQ(g->FailedTimes(), 0);
  EXPECT_EQ(fx.pd->checks.load(), 0);
}

TEST(GroupBaseTest, ConnectionRefusedChecksAtOnceWithoutCounting) {
  FailFixture fx;
  auto g = fx.Make();
  fx.Fail(*g, AdapterType::kShadowsocks, Error::New("dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_EQ(fx.pd->checks.load(), 1);
  EXPECT_EQ(g->FailedTimes(), 0);
}

TEST(GroupBaseTest, FifthFailureInWindowStartsHealthCheck) {
  FailFixture fx;
  auto g = fx.Make();
  for (int i = 0; i < 4; ++i) fx.Fail(*g, AdapterType::kShadowsocks, Error::New("boom"));
  EXPECT_EQ(g->FailedTimes(), 4);
  EXPECT_EQ(fx.pd->checks.load(), 0);
  fx.Fail(*g, AdapterType::kShadowsocks, Error::New("boom"));
  EXPECT_EQ(fx.pd->checks.load(), 1);
  EXPECT_EQ(g->FailedTimes(), 0);  // the check's end empties the window
  g->onDialSuccess();
  EXPECT_EQ(g->FailedTimes(), 0);
}

TEST(GroupBaseTest, ExpiredWindowResetsAndDoesNotCount) {
  FailFixture fx;
  auto g = fx.Make(1);
  fx.Fail(*g, AdapterType::kShadowsocks, Error::New("boom"));
  EXPECT_EQ(g->FailedTimes(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // only ever longer than the 1 ms window
  fx.Fail(*g, AdapterType::kShadowsocks, Error::New("boom"));
  EXPECT_EQ(g->FailedTimes(), 0);
  fx.Fail(*g, AdapterType::kShadowsocks, Error::New("boom"));
  EXPECT_EQ(g->FailedTimes(), 1);
}

TEST(GroupBaseTest, SecondHealthCheckReturnsWhileOneRuns) {
  FailFixture fx;
  fx.pd->gate = std::make_shared<runtime::AsyncEvent>();
  auto g = fx.Make();
  runtime::Spawn(fx.io.get_executor(), g->providersHealthCheck());
  fx.io.poll();
  EXPECT_EQ(fx.pd->checks.load(), 1);
  testing::RunCo(fx.io, g->providersHealthCheck());  // returns although the first still waits
  EXPECT_EQ(fx.pd->checks.load(), 1);
  fx.pd->gate->Set();
  fx.io.run();
}

// ---- select ----

TEST(SelectorTest, ChoiceAndFallbackToFirst) {
  asio::io_context io;
  Fixture fx;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{P("a"), P("b")});
  auto g = NewSelector("gone", fx.Base({pd}), {});
  EXPECT_EQ(g->Now(), "a");

  Error e = testing::RunCo(io, g->Set("B"));
  EXPECT_EQ(e.Message(), "proxy not exist");
  EXPECT_EQ(g->Now(), "a");
  e = testing::RunCo(io, g->Set("b"));
  EXPECT_FALSE(e);
  EXPECT_EQ(g->Now(), "b");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "a");

  // A restored choice that names no member comes back into force with it.
  g->ForceSet("c");
  EXPECT_EQ(g->Now(), "a");
  pd->Replace({P("a"), P("b"), P("c")});
  EXPECT_EQ(g->Now(), "c");
}

TEST(SelectorTest, UDPAndJSON) {
  Fixture fx;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{P("a")});
  GroupCommonOption opt;
  opt.URL = DefaultTestURL;
  auto g = NewSelector("", fx.Base({pd}), opt);
  EXPECT_TRUE(g->SupportUDP());
  auto js = g->MarshalJSON();
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(*js,
            R"({"all":["a"],"emptyFallback":"COMPATIBLE","hidden":false,"icon":"","now":"a","testUrl":"",)"
            R"("type":"Selector"})");
  opt.DisableUDP = true;
  auto g2 = NewSelector("", fx.Base({pd}), opt);
  EXPECT_FALSE(g2->SupportUDP());
}

TEST(SelectorTest, DialAddsGroupToChain) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a");
  a->adapter_->io_ = &io;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a});
  auto g = NewSelector("", fx.Base({pd}), {});
  auto r = testing::RunCo(io, g->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Chains(), (constant::Chain{"a", "g"}));
  (*r)->Close();
}

// ---- url-test ----

TEST(URLTestGroupTest, Tolerance) {
  struct Case {
    uint16_t tolerance;
    uint16_t current, other;
    std::string want;
  } cases[] = {
      {50, 120, 100, "cur"},
      {50, 120, 60, "other"},
      {0, 120, 119, "other"},
      {0, 100, 100, "cur"},
      {65535, 65000, 1, "cur"},  // the sum does not wrap
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto cur = P("cur"), other = P("other");
    cur->delay = 10;
    other->delay = 500;
    auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{cur, other});
    auto g = *NewURLTest(c.tolerance, fx.Base({pd}), {});
    ASSERT_EQ(g->Now(), "cur");
    cur->delay = c.current;
    other->delay = c.other;
    g->ForceSet("");  // drops the stored choice
    EXPECT_EQ(g->Now(), c.want) << c.tolerance << " " << c.current << " " << c.other;
  }
}

TEST(URLTestGroupTest, Choice) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a"), b = P("b"), c = P("c");
  a->delay = 0;
  b->delay = 0;
  c->delay = 0;
  a->alive = false;
  b->alive = false;
  c->alive = false;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a, b, c});
  auto g = *NewURLTest(0, fx.Base({pd}), {});
  EXPECT_EQ(g->Now(), "a");  // nothing alive: the first member

  // Equal lowest delays: the earlier member.
  a->alive = true;
  b->alive = true;
  c->alive = true;
  a->delay = 90;
  b->delay = 40;
  c->delay = 40;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "b");

  // The choice is reused until dropped.
  b->delay = 100;
  EXPECT_EQ(g->Now(), "b");

  // A fixed member that is down: automatic choice, "fixed" still shows it.
  c->alive = false;
  Error e = testing::RunCo(io, g->Set("c"));
  EXPECT_FALSE(e);
  EXPECT_EQ(g->Now(), "a");
  EXPECT_NE(g->MarshalJSON()->find(R"("fixed":"c")"), std::string::npos);
  c->alive = true;
  g->ForceSet("c");
  EXPECT_EQ(g->Now(), "c");
  e = testing::RunCo(io, g->Set("nope"));
  EXPECT_EQ(e.Message(), "proxy not exist");
}

TEST(URLTestGroupTest, CurrentMemberLeavingIsReplaced) {
  Fixture fx;
  auto a = P("a"), b = P("b");
  a->delay = 10;
  b->delay = 20;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a, b});
  auto g = *NewURLTest(100, fx.Base({pd}), {});
  EXPECT_EQ(g->Now(), "a");
  auto c = P("c");
  c->delay = 500;
  pd->Replace({b, c});
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "b");
}

TEST(URLTestGroupTest, SharedResultStillTouches) {
  Fixture fx;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{P("a")});
  auto g = *NewURLTest(0, fx.Base({pd}), {});
  g->fast(false);
  EXPECT_EQ(pd->touches.load(), 0);
  g->fast(true);
  EXPECT_EQ(pd->touches.load(), 1);
}

TEST(URLTestGroupTest, DelayTestUsesOwnURL) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a");
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a});
  GroupCommonOption opt;
  opt.URL = "http://own/";
  auto g = *NewURLTest(0, fx.Base({pd}), opt);
  auto [delays, err] = testing::RunCo(io, g->URLTest(Context::Background(), "http://other/", {}));
  EXPECT_FALSE(err);
  EXPECT_EQ(a->lastTestUrl, "http://own/");
}

TEST(URLTestGroupTest, NeedsEmptyFallback) {
  GroupBaseOption o;
  auto r = NewURLTest(0, std::move(o), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "empty fallback proxy not exist");
}

// ---- fallback ----

TEST(FallbackTest, FirstAliveAndFixing) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a"), b = P("b"), c = P("c");
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a, b, c});
  auto g = NewFallback(fx.Base({pd}), {});
  EXPECT_EQ(g->Now(), "a");
  a->alive = false;
  EXPECT_EQ(g->Now(), "b");

  // A fixed member that is alive wins over earlier alive members.
  Error e = testing::RunCo(io, g->Set("c"));
  EXPECT_FALSE(e);
  EXPECT_EQ(g->Now(), "c");
  // Found down: the fixing ends for good.
  c->alive = false;
  EXPECT_EQ(g->Now(), "b");
  c->alive = true;
  EXPECT_EQ(g->Now(), "b");
  EXPECT_EQ(g->Selected(), "");

  // Nothing alive: the first member.
  b->alive = false;
  c->alive = false;
  EXPECT_EQ(g->Now(), "a");
}

TEST(FallbackTest, SetTestsADownMember) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a"), b = P("b");
  b->alive = false;
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a, b});
  auto g = NewFallback(fx.Base({pd}), {});
  Error e = testing::RunCo(io, g->Set("b"));
  EXPECT_FALSE(e);
  EXPECT_EQ(b->tests.load(), 1);
  EXPECT_EQ(g->Now(), "b");
  // A failing test never fails Set.
  a->alive = false;
  a->testResult = -1;
  e = testing::RunCo(io, g->Set("a"));
  EXPECT_FALSE(e);
  EXPECT_EQ(g->Now(), "b");
}

TEST(FallbackTest, FailedDialCountsAndIsReturned) {
  asio::io_context io;
  Fixture fx;
  auto a = P("a");
  a->adapter_->fail = Error::New("handshake failed");
  auto pd = std::make_shared<FakeProvider>("a", std::vector<ProxyPtr>{a});
  auto g = NewFallback(fx.Base({pd}), {});
  auto r = testing::RunCo(io, g->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "handshake failed");
  io.run();
  io.restart();
  EXPECT_EQ(g->FailedTimes(), 1);
  // A failed packet listen is not counted.
  auto pr =
      testing::RunCo(io, g->ListenPacketContext(Context::Background(), std::make_shared<constant::Metadata>()));
  EXPECT_FALSE(pr.ok());
  io.run();
  io.restart();
  EXPECT_EQ(g->FailedTimes(), 1);
}

// ---- load-balance ----

TEST(LoadBalanceTest, JumpHashIsConsistent) {
  for (uint64_t key : {0ULL, 1ULL, 42ULL, 0xdeadbeefcafeULL, ~0ULL}) {
    EXPECT_EQ(jumpHash(key, 1), 0);
    EXPECT_EQ(jumpHash(key, 0), 0);
    EXPECT_EQ(jumpHash(key, -3), 0);
    int32_t prev = 0;
    for (int32_t n = 1; n < 200; ++n) {
      int32_t b = jumpHash(key, n);
      ASSERT_GE(b, 0);
      ASSERT_LT(b, n);
      // Growing the bucket count moves a key only into the new bucket.
      if (n > 1) {
        ASSERT_TRUE(b == prev || b == n - 1) << key << " " << n;
      }
      prev = b;
    }
  }
}

TEST(LoadBalanceTest, Keys) {
  constant::Metadata m;
  EXPECT_EQ(getKey(nullptr), "");
  EXPECT_EQ(getKey(&m), "");
  m.Host = "10.1.2.3";
  EXPECT_EQ(getKey(&m), "10.1.2.3");
  m.Host = "intranet";
  m.DstIP = *netip::IPAddr::Parse("192.0.2.7");
  EXPECT_EQ(getKey(&m), "192.0.2.7");
#ifdef VELTRANE_TEST_PSL
  m.Host = "a.b.example.co.uk";
  EXPECT_EQ(getKey(&m), "example.co.uk");
#endif
  m.SrcIP = *netip::IPAddr::Parse("10.0.0.1");
  EXPECT_EQ(getKeyWithSrcAndDst(&m), "10.0.0.1" + getKey(&m));
}

struct LBFixture : Fixture {
  std::vector<std::shared_ptr<FakeProxy>> members;
  std::shared_ptr<FakeProvider> pd;
  LBFixture(int n) {
    std::vector<ProxyPtr> ps;
    for (int i = 0; i < n; ++i) {
      // fmt, not "m" + std::to_string(i): g++ 12 misjudges that string's bound.
      members.push_back(P(fmt::format("m{}", i)));
      ps.push_back(members.back());
    }
    pd = std::make_shared<FakeProvider>("a", ps);
  }
  std::shared_ptr<LoadBalance> Make(std::string_view strategy, std::string_view hashKey = "") {
    auto r = NewLoadBalance(strategy, hashKey, Base({pd}), {});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return *r;
  }
};

constant::Metadata Meta(std::string host, std::string src = "10.0.0.1", std::string user = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SrcIP = *netip::IPAddr::Parse(src);
  m.InUser = std::move(user);
  return m;
}

TEST(LoadBalanceTest, ConsistentHashing) {
  LBFixture fx(16);
  auto g = fx.Make("consistent-hashing");
  auto m = Meta("10.9.9.9");
  std::string first = g->Unwrap(m, true)->Name();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Unwrap(m, true)->Name(), first);
  // Its member down: another alive member, never a dead one.
  for (auto& p : fx.members) {
    if (p->Name() == first) p->alive = false;
  }
  auto other = g->Unwrap(m, true);
  EXPECT_NE(other->Name(), first);
  EXPECT_TRUE(other->AliveForTestUrl(""));
  // All down: the first member.
  for (auto& p : fx.members) p->alive = false;
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m0");
}

TEST(LoadBalanceTest, InUserKeysByUser) {
  LBFixture fx(64);
  auto g = fx.Make("", "in-user");
  std::set<std::string> used;
  for (int i = 0; i < 20; ++i) used.insert(g->Unwrap(Meta("10.0.0." + std::to_string(i), "10.0.0.1", "bob"), true)->Name());
  EXPECT_EQ(used.size(), 1u);
  auto sticky = fx.Make("sticky-sessions", "in-user");
  used.clear();
  for (int i = 0; i < 20; ++i) {
    used.insert(sticky->Unwrap(Meta("10.0.0." + std::to_string(i), "10.0.0." + std::to_string(i), "bob"), true)->Name());
  }
  EXPECT_EQ(used.size(), 1u);
}

TEST(LoadBalanceTest, RoundRobin) {
  LBFixture fx(3);
  auto g = fx.Make("round-robin");
  auto m = Meta("x");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(g->Unwrap(m, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m0"}));
  // A pick without touch does not move the index.
  EXPECT_EQ(g->Unwrap(m, false)->Name(), "m1");
  EXPECT_EQ(g->Unwrap(m, false)->Name(), "m1");
  // A dead member is skipped and the next pick starts after the returned one.
  fx.members[1]->alive = false;
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m2");
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m0");
  // None alive: the first member, the index stays.
  for (auto& p : fx.members) p->alive = false;
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m0");
  for (auto& p : fx.members) p->alive = true;
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m1");
}

TEST(LoadBalanceTest, StickySessions) {
  LBFixture fx(32);
  auto g = fx.Make("sticky-sessions");
  auto m = Meta("192.0.2.1");
  std::string first = g->Unwrap(m, true)->Name();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g->Unwrap(m, true)->Name(), first);
  for (auto& p : fx.members) {
    if (p->Name() == first) p->alive = false;
  }
  // Down: another member (or the first after four misses), then it sticks.
  std::string second = g->Unwrap(m, true)->Name();
  EXPECT_NE(second, first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Unwrap(m, true)->Name(), second);
}

TEST(LoadBalanceTest, ConstructorErrors) {
  struct Case {
    std::string strategy, hashKey, want;
    const Error* is;
  } cases[] = {
      {"round-robin", "in-user", "unsupported hash-key: round-robin does not hash", &ErrUnsupportedHashKey},
      {"round-robin", "bad", "unsupported hash-key: bad", &ErrUnsupportedHashKey},
      {"nope", "bad", "unsupported hash-key: bad", &ErrUnsupportedHashKey},
      {"nope", "", "unsupported strategy: nope", &ErrUnsupportedStrategy},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto r = NewLoadBalance(c.strategy, c.hashKey, fx.Base({}), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(*c.is));
  }
}

TEST(LoadBalanceTest, UDPAndJSON) {
  LBFixture fx(1);
  fx.members[0]->adapter_ = std::make_shared<FakeAdapter>("m0", AdapterType::kShadowsocks, false);
  GroupCommonOption opt;
  opt.URL = "http://t/";
  opt.ExpectedStatus = "*";
  auto g = *NewLoadBalance("", "", fx.Base({fx.pd}), opt);
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_EQ(*g->MarshalJSON(), R"({"all":["m0"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","hidden":false,)"
                               R"("icon":"","testUrl":"http://t/","type":"LoadBalance"})");
}

}  // namespace
}  // namespace veltrane::adapter::outboundgroup
