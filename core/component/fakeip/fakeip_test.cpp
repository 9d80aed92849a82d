#include "core/component/fakeip/fakeip.h"

#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace fi = veltrane::fakeip;
namespace cst = veltrane::constant;
using veltrane::netip::IPAddr;
using veltrane::netip::Prefix;

namespace {

Prefix P(const char* s) { return Prefix::Parse(s).value(); }
IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }

fi::PoolPtr MemPool(const char* range, int size = 1000) {
  auto p = fi::Pool::New(P(range), size, false);
  EXPECT_TRUE(p.ok()) << range;
  return p.ok() ? *p : nullptr;
}

TEST(FakeIPPool, RangeBounds) {
  struct Case {
    const char* range;
    bool ok;
    const char* gateway;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"10.0.0.0/24", true, "10.0.0.1", "10.0.0.4", "10.0.0.255"},
      {"198.18.0.7/29", true, "198.18.0.1", "198.18.0.4", "198.18.0.7"},  // host bits ignored
      {"fc00::/120", true, "fc00::1", "fc00::4", "fc00::ff"},
      {"10.0.0.0/30", false, "", "", ""},
      {"10.0.0.0/32", false, "", "", ""},
      {"255.255.255.252/30", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = fi::Pool::New(P(c.range), 10, false);
    ASSERT_EQ(p.ok(), c.ok) << c.range;
    if (!c.ok) {
      EXPECT_TRUE(p.error().Is(fi::ErrInvalidIPNet));
      EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip");
      continue;
    }
    EXPECT_EQ((*p)->Gateway(), A(c.gateway)) << c.range;
    EXPECT_EQ((*p)->Broadcast(), A(c.last)) << c.range;
    EXPECT_EQ((*p)->Lookup("first.example"), A(c.first)) << c.range;
    EXPECT_EQ((*p)->IPNet(), P(c.range));
  }
  EXPECT_FALSE(fi::Pool::New(Prefix(), 10, false).ok());
}

TEST(FakeIPPool, AllocatesInOrderAndWraps) {
  auto p = MemPool("10.0.0.0/29");
  EXPECT_EQ(p->Lookup("a.com"), A("10.0.0.4"));
  EXPECT_EQ(p->Lookup("B.com"), A("10.0.0.5"));
  EXPECT_EQ(p->Lookup("c.com"), A("10.0.0.6"));
  EXPECT_EQ(p->Lookup("A.COM"), A("10.0.0.4"));  // case does not matter
  EXPECT_EQ(p->Lookup("b.com"), A("10.0.0.5"));
  // The fourth name wraps and takes the first address from a.com.
  EXPECT_EQ(p->Lookup("d.com"), A("10.0.0.4"));
  EXPECT_EQ(p->LookBack(A("10.0.0.4")), "d.com");
  EXPECT_EQ(p->Lookup("a.com"), A("10.0.0.5"));
  EXPECT_EQ(p->LookBack(A("10.0.0.5")), "a.com");
  EXPECT_FALSE(p->LookBack(A("10.0.0.7")).has_value());
  EXPECT_FALSE(p->Exist(A("10.0.0.7")));
  EXPECT_TRUE(p->Exist(A("10.0.0.6")));

  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(A("10.0.0.4")).has_value());
  EXPECT_EQ(p->Lookup("z.com"), A("10.0.0.4"));
}

TEST(FakeIPPool, CloneFromKeepsMappingsAndSameRangePosition) {
  auto old = MemPool("10.0.0.0/24");
  old->Lookup("a.com");
  old->Lookup("b.com");
  auto same = MemPool("10.0.0.0/24");
  same->CloneFrom(*old);
  EXPECT_EQ(same->LookBack(A("10.0.0.4")), "a.com");
  EXPECT_EQ(same->Lookup("c.com"), A("10.0.0.6"));

  auto other = MemPool("10.1.0.0/24");
  other->CloneFrom(*old);
  EXPECT_EQ(other->LookBack(A("10.0.0.5")), "b.com");  // mappings copied
  EXPECT_EQ(other->Lookup("c.com"), A("10.1.0.4"));     // own position kept
}

class PersistentPool : public ::testing::Test {
 protected:
  veltrane::cachefile::CacheFilePtr Open() { return veltrane::cachefile::CacheFile::Open(dir_.File("cache.db")); }
  veltrane::testing::TempDir dir_;
};

TEST_F(PersistentPool, StateSurvivesRestart) {
  {
    auto cache = Open();
    auto p = fi::Pool::New(P("198.18.0.0/16"), 1000, true, cache);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->Lookup("a.com"), A("198.18.0.4"));
    EXPECT_EQ((*p)->Lookup("b.com"), A("198.18.0.5"));
    (*p)->StoreState();
  }
  {
    auto cache = Open();
    auto p = fi::Pool::New(P("198.18.0.0/16"), 1000, true, cache);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->Lookup("b.com"), A("198.18.0.5"));
    EXPECT_EQ((*p)->LookBack(A("198.18.0.4")), "a.com");
    EXPECT_EQ((*p)->Lookup("c.com"), A("198.18.0.6"));  // after the stored position
    // No StoreState this time: the next start finds mappings without a
    // fresh position, but the stale one from the first run is still there.
  }
  {
    auto cache = Open();
    auto p = fi::Pool::New(P("198.18.0.0/16"), 1000, true, cache);
    ASSERT_TRUE(p.ok());
    // The stale position: c.com's address is reclaimed before reuse.
    EXPECT_EQ((*p)->Lookup("d.com"), A("198.18.0.6"));
    EXPECT_EQ((*p)->Lookup("c.com"), A("198.18.0.7"));
  }
  {
    // Another range: the stored position is outside it, so all is flushed.
    auto cache = Open();
    auto p = fi::Pool::New(P("10.0.0.0/24"), 1000, true, cache);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE((*p)->LookBack(A("198.18.0.4")).has_value());
    EXPECT_EQ((*p)->Lookup("a.com"), A("10.0.0.4"));
  }
}

TEST_F(PersistentPool, MappingsWithoutPositionAreFlushed) {
  {
    auto cache = Open();
    auto p = fi::Pool::New(P("10.0.0.0/24"), 1000, true, cache);
    (*p)->Lookup("a.com");
    cache->Flush();
  }
  auto cache = Open();
  auto p = fi::Pool::New(P("10.0.0.0/24"), 1000, true, cache);
  EXPECT_FALSE((*p)->LookBack(A("10.0.0.4")).has_value());
  // A wrapped pool remembers its cycle across the restart.
  auto small = fi::Pool::New(P("10.9.0.0/29"), 1000, true, cache);
  for (const char* h : {"1", "2", "3", "4"}) (*small)->Lookup(h);
  (*small)->StoreState();
  EXPECT_TRUE(cache->FakeIpStore().GetByHost(fi::cycleKey).has_value());
  // IPv6 ranges use their own bucket.
  auto six = fi::Pool::New(P("fc00::/64"), 1000, true, cache);
  EXPECT_EQ((*six)->Lookup("a.com"), A("fc00::4"));
  EXPECT_TRUE(cache->FakeIpStore6().GetByHost("a.com").has_value());
}

class HostRule final : public cst::Rule {
 public:
  HostRule(std::string host, std::string adapter) : host_(std::move(host)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  cst::RuleMatch Match(cst::Metadata& m, const cst::RuleMatchHelper& h) override {
    h.ResolveIP();  // must be harmless here
    if (m.Host != host_) return {};
    return {true, adapter_};
  }
  std::string Payload() const override { return host_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  cst::RuleType RuleType() const override { return cst::RuleType::kDomain; }

 private:
  std::string host_, adapter_;
};

class Suffix final : public cst::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

TEST(FakeIPSkipper, Modes) {
  fi::Skipper rules;
  rules.Mode = cst::FilterMode::kRule;
  rules.Rules = {std::make_shared<HostRule>("a.lan", "fake-ip"), std::make_shared<HostRule>("a.lan", "real-ip"),
                 std::make_shared<HostRule>("b.lan", "real-ip")};
  EXPECT_FALSE(rules.ShouldSkipped("a.lan"));  // the first matching rule decides
  EXPECT_TRUE(rules.ShouldSkipped("b.lan"));
  EXPECT_FALSE(rules.ShouldSkipped("c.lan"));

  fi::Skipper black;
  black.Host = {std::make_shared<Suffix>(".lan")};
  EXPECT_TRUE(black.ShouldSkipped("x.lan"));
  EXPECT_FALSE(black.ShouldSkipped("x.com"));
  fi::Skipper white = black;
  white.Mode = cst::FilterMode::kWhitelist;
  EXPECT_FALSE(white.ShouldSkipped("x.lan"));
  EXPECT_TRUE(white.ShouldSkipped("x.com"));
  EXPECT_FALSE(fi::Skipper{}.ShouldSkipped("x.com"));
}

}  // namespace
