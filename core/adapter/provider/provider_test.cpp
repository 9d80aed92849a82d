#include "core/adapter/provider/compatible.h"
#include "core/adapter/provider/healthcheck.h"

#include "core/adapter/outbound/base.h"
#include "core/testing/async.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace veltrane::adapter::provider {
namespace {

using constant::AdapterType;
using constant::ProxyPtr;

// A proxy whose URL tests record what they were asked and how many ran at
// once; each test ends only when the test's executor has had a few turns.
class CountingProxy : public constant::Proxy {
 public:
  struct Shared {
    std::mutex mu;
    std::map<std::string, int> tests;  // "<name> <url>" -> count
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
  };
  CountingProxy(std::string name, std::shared_ptr<Shared> sh)
      : adapter_(std::make_shared<outbound::Base>(outbound::BaseOption{.Name = name, .Type = AdapterType::kHttp})),
        sh_(std::move(sh)) {}

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 1; }
  asio::awaitable<Result<uint16_t>> URLTest(Context::Ptr, std::string url, utils::IntRanges<uint16_t>) override {
    int now = ++sh_->inFlight;
    int prev = sh_->maxInFlight.load();
    while (now > prev && !sh_->maxInFlight.compare_exchange_weak(prev, now)) {
    }
    {
      std::lock_guard lk(sh_->mu);
      ++sh_->tests[Name() + " " + url];
    }
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    --sh_->inFlight;
    co_return uint16_t{1};
  }
  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr, constant::MetadataPtr) override {
    co_return Error::New("no dial");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, constant::MetadataPtr) override {
    co_return Error::New("no packets");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return adapter_->Type(); }
  ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::shared_ptr<Shared> sh_;
};

std::vector<ProxyPtr> Make(int n, const std::shared_ptr<CountingProxy::Shared>& sh) {
  std::vector<ProxyPtr> ps;
  for (int i = 0; i < n; ++i) ps.push_back(std::make_shared<CountingProxy>(fmt::format("p{}", i), sh));
  return ps;
}

TEST(HealthCheckTest, EmptyURLHasNoIntervalUntilAGroupRegisters) {
  auto sh = std::make_shared<CountingProxy::Shared>();
  auto hc = NewHealthCheck(Make(1, sh), "", 0, 300, true, {});
  EXPECT_EQ(hc->interval().count(), 0);
  hc->registerHealthCheckTask("http://g/", {}, "", 120);
  EXPECT_EQ(hc->interval().count(), 120);
  hc->registerHealthCheckTask("http://h/", {}, "", 60);
  EXPECT_EQ(hc->interval().count(), 120);  // an interval already set stays
}

TEST(HealthCheckTest, Registration) {
  auto sh = std::make_shared<CountingProxy::Shared>();
  auto hc = NewHealthCheck(Make(1, sh), "http://own/", 0, 0, true, {});
  hc->registerHealthCheckTask("  ", {}, "", 0);
  hc->registerHealthCheckTask(" http://own/ ", {}, "", 0);
  EXPECT_FALSE(hc->registered("http://own/"));
  hc->registerHealthCheckTask("http://g/", {}, "a` b ", 0);
  hc->registerHealthCheckTask("http://g/", {}, "c", 0);
  EXPECT_EQ(hc->filtersFor("http://g/"), (std::set<std::string>{"a", "b", "c"}));
}

TEST(HealthCheckTest, RunTestsEveryURLWithFiltersAndAtMostTenAtOnce) {
  asio::io_context io;
  auto sh = std::make_shared<CountingProxy::Shared>();
  auto ps = Make(25, sh);
  auto hc = NewHealthCheck(ps, "http://own/", 0, 0, true, {});
  hc->registerHealthCheckTask("http://a/", {}, "", 0);
  hc->registerHealthCheckTask("http://only-one/", {}, "^p1$", 0);
  testing::RunCo(io, hc->check());
  std::lock_guard lk(sh->mu);
  EXPECT_EQ(sh->tests.size(), 25u + 25u + 1u);
  EXPECT_EQ(sh->tests["p1 http://only-one/"], 1);
  EXPECT_EQ(sh->tests.count("p2 http://only-one/"), 0u);
  EXPECT_EQ(sh->tests["p2 http://own/"], 1);
  EXPECT_LE(sh->maxInFlight.load(), 10);
  EXPECT_GE(sh->maxInFlight.load(), 2);
}

TEST(HealthCheckTest, GateJoinsAndReusesForASecond) {
  asio::io_context io;
  auto sh = std::make_shared<CountingProxy::Shared>();
  auto hc = NewHealthCheck(Make(1, sh), "http://own/", 0, 0, true, {});
  runtime::Spawn(io.get_executor(), hc->check());
  runtime::Spawn(io.get_executor(), hc->check());
  io.run();
  io.restart();
  testing::RunCo(io, hc->check());  // right after the run: reused
  std::lock_guard lk(sh->mu);
  EXPECT_EQ(sh->tests["p0 http://own/"], 1);
}

TEST(CompatibleProviderTest, NeedsOneProxyAndForwards) {
  auto sh = std::make_shared<CountingProxy::Shared>();
  auto r = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "provider need one proxy at least");
  auto ps = Make(2, sh);
  auto hc = NewHealthCheck(ps, "http://own/", 0, 0, true, {});
  auto pd = *NewCompatibleProvider("g", ps, hc);
  EXPECT_EQ(pd->Count(), 2u);
  EXPECT_EQ(pd->HealthCheckURL(), "http://own/");
  EXPECT_EQ(pd->VehicleType(), constant::provider::VehicleType::kCompatible);
  pd->RegisterHealthCheckTask("http://g/", {}, "x", 30);
  EXPECT_TRUE(hc->registered("http://g/"));
}

}  // namespace
}  // namespace veltrane::adapter::provider
