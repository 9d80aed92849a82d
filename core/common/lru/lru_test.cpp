#include "core/common/lru/lru.h"

#include "core/common/netip/netip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::lru {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
constexpr int64_t kT = 1'700'000'000;

TimePoint At(int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }

// A cache on a fake clock that records its evictions.
struct Fixture {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kT);
  std::vector<std::string> evicted;

  template <typename... Opts>
  std::unique_ptr<LruCache<std::string, int>> Make(Opts&&... opts) {
    return std::make_unique<LruCache<std::string, int>>(
        WithClock([n = now] { return n->load(); }),
        WithEvict([this](const std::string& k, const int& v) { evicted.push_back(k + "=" + std::to_string(v)); }),
        std::forward<Opts>(opts)...);
  }
  void SetNow(int64_t t) { now->store(t); }
};

TEST(LruCache, SizeLimitEvictsLeastRecentlyUsed) {
  Fixture f;
  auto c = f.Make(WithSize(2));
  c->Set("a", 1);
  c->Set("b", 2);
  EXPECT_EQ(c->Get("a"), std::make_pair(1, true));
  c->Set("c", 3);
  EXPECT_TRUE(c->Exist("a"));
  EXPECT_FALSE(c->Exist("b"));
  EXPECT_TRUE(c->Exist("c"));
  EXPECT_EQ(f.evicted, std::vector<std::string>{"b=2"});

  // Overwriting a held key in a full cache evicts nothing and makes it the
  // most recently used: the next new key pushes out c, not a.
  c->Set("c", 30);
  c->Set("a", 10);
  EXPECT_EQ(f.evicted.size(), 1u);
  c->Set("d", 4);
  EXPECT_EQ(f.evicted, (std::vector<std::string>{"b=2", "c=30"}));
  EXPECT_EQ(c->Get("a"), std::make_pair(10, true));
}

TEST(LruCache, ExpiryBoundary) {
  // Stored during second t with age 10: held up to t+9, gone from t+10.
  struct Case {
    int64_t at;
    bool hit;
  };
  for (const Case& k : {Case{0, true}, Case{9, true}, Case{10, false}, Case{11, false}}) {
    SCOPED_TRACE(k.at);
    Fixture f;
    auto c = f.Make(WithAge(10));
    c->Set("x", 1);
    f.SetNow(kT + k.at);
    EXPECT_EQ(c->Get("x").second, k.hit);
    EXPECT_EQ(c->Exist("x"), k.hit);
    EXPECT_EQ(f.evicted, k.hit ? std::vector<std::string>{} : std::vector<std::string>{"x=1"});
  }
}

TEST(LruCache, PruneStopsAtFirstFreshEntry) {
  Fixture f;
  auto c = f.Make(WithAge(10));
  c->Set("x", 1);  // expires t+10
  f.SetNow(kT + 5);
  c->Set("y", 2);  // expires t+15
  f.SetNow(kT + 6);
  EXPECT_TRUE(c->Get("x").second);  // x now behind y
  f.SetNow(kT + 11);
  c->Set("z", 3);  // y at the front is fresh: nothing pruned
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_TRUE(c->Exist("x"));  // expired, but not yet removed
  EXPECT_FALSE(c->Get("x").second);
  EXPECT_EQ(f.evicted, std::vector<std::string>{"x=1"});
  EXPECT_FALSE(c->Exist("x"));
  // Once y reaches the front expired, a store prunes it (and only it).
  f.SetNow(kT + 15);
  c->Set("w", 4);
  EXPECT_EQ(f.evicted, (std::vector<std::string>{"x=1", "y=2"}));
  EXPECT_TRUE(c->Exist("z"));
}

TEST(LruCache, UpdateAgeOnGetRenews) {
  Fixture f;
  auto c = f.Make(WithAge(10), WithUpdateAgeOnGet());
  c->Set("x", 1);
  f.SetNow(kT + 8);
  EXPECT_TRUE(c->Get("x").second);  // now expires t+18
  f.SetNow(kT + 17);
  auto [v, exp, ok] = c->GetWithExpire("x");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, At(kT + 27));
  f.SetNow(kT + 27);
  EXPECT_FALSE(c->Get("x").second);
}

TEST(LruCache, StaleModeKeepsExpiredEntries) {
  Fixture f;
  auto c = f.Make(WithAge(10), WithStale(true));
  c->Set("x", 1);
  c->Set("y", 2);
  f.SetNow(kT + 1000);
  c->Set("z", 3);  // no prune in stale mode
  auto [v, exp, ok] = c->GetWithExpire("x");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, At(kT + 10));  // in the past, handed out unchanged
  EXPECT_EQ(c->Get("y"), std::make_pair(2, true));
  EXPECT_TRUE(f.evicted.empty());

  // With age refresh a lookup still renews the expiry.
  Fixture g;
  auto d = g.Make(WithAge(10), WithStale(true), WithUpdateAgeOnGet());
  d->Set("x", 1);
  g.SetNow(kT + 100);
  EXPECT_TRUE(d->Get("x").second);
  EXPECT_EQ(std::get<1>(d->GetWithExpire("x")), At(kT + 110));
}

TEST(LruCache, ExpiryWithoutAge) {
  Fixture f;
  auto c = f.Make();
  c->Set("x", 1);
  EXPECT_EQ(c->GetWithExpire("x"), std::make_tuple(1, At(0), true));  // the Unix epoch
  // A given expiry is kept (fraction dropped) but never enforced.
  c->SetWithExpire("y", 2, At(kT - 50) + std::chrono::milliseconds(900));
  f.SetNow(kT + 1000);
  EXPECT_EQ(c->GetWithExpire("y"), std::make_tuple(2, At(kT - 50), true));
  EXPECT_EQ(c->GetWithExpire("nope"), std::make_tuple(0, TimePoint{}, false));
}

TEST(LruCache, PastExpiryIsPrunedAtOnce) {
  Fixture f;
  auto c = f.Make(WithAge(10));
  c->SetWithExpire("x", 1, At(kT - 1));
  EXPECT_EQ(f.evicted, std::vector<std::string>{"x=1"});
  EXPECT_FALSE(c->Get("x").second);
  // The boundary: an expiry naming the current second is already expired.
  c->SetWithExpire("y", 2, At(kT));
  EXPECT_FALSE(c->Exist("y"));
  c->SetWithExpire("z", 3, At(kT + 1));
  EXPECT_TRUE(c->Exist("z"));
}

TEST(LruCache, CloneToCopiesEntriesAndOrder) {
  Fixture f, g;
  auto src = f.Make();
  for (int i = 0; i < 10; ++i) src->Set(fmt::format("k{}", i), i);
  src->Get("k0");  // k0 becomes most recent; k1 is the front
  auto dst = g.Make(WithSize(5));
  dst->Set("old", 99);
  src->CloneTo(*dst);
  EXPECT_TRUE(g.evicted.empty());  // former entries leave without callback
  EXPECT_FALSE(dst->Exist("old"));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(dst->Exist(fmt::format("k{}", i)));
  // Over its limit, each new key removes just the one front entry.
  dst->Set("n1", 1);
  dst->Set("n2", 2);
  EXPECT_EQ(g.evicted, (std::vector<std::string>{"k1=1", "k2=2"}));
  EXPECT_TRUE(dst->Exist("k0"));
  // The source is unchanged.
  EXPECT_FALSE(src->Exist("n1"));
  EXPECT_TRUE(src->Exist("k1"));
  src->CloneTo(*src);  // a self-clone is a no-op
  EXPECT_TRUE(src->Exist("k1"));
}

TEST(LruCache, ComputeAndGetOrStore) {
  Fixture f;
  auto c = f.Make(WithAge(10));
  auto count = [](const int& old, bool found) { return std::make_pair(found ? old + 1 : 1, false); };
  EXPECT_EQ(c->Compute("n", count), std::make_pair(1, true));
  EXPECT_EQ(c->Compute("n", count), std::make_pair(2, true));
  auto del = [](const int&, bool) { return std::make_pair(0, true); };
  EXPECT_EQ(c->Compute("absent", del), std::make_pair(0, false));
  EXPECT_FALSE(c->Exist("absent"));
  EXPECT_TRUE(f.evicted.empty());
  EXPECT_EQ(c->Compute("n", del), std::make_pair(0, false));
  EXPECT_EQ(f.evicted, std::vector<std::string>{"n=2"});

  int made = 0;
  auto ctor = [&] { return ++made * 100; };
  EXPECT_EQ(c->GetOrStore("g", ctor), std::make_pair(100, false));
  EXPECT_EQ(c->GetOrStore("g", ctor), std::make_pair(100, true));
  // An expired key: the old entry leaves with its callback, then a new one.
  f.SetNow(kT + 10);
  EXPECT_EQ(c->GetOrStore("g", ctor), std::make_pair(200, false));
  EXPECT_EQ(f.evicted, (std::vector<std::string>{"n=2", "g=100"}));
  EXPECT_EQ(made, 2);
}

TEST(LruCache, DeleteAndClear) {
  Fixture f;
  auto c = f.Make(WithSize(2));
  c->Set("a", 1);
  c->Delete("a");
  c->Delete("a");
  EXPECT_EQ(f.evicted, std::vector<std::string>{"a=1"});
  c->Set("b", 2);
  c->Set("c", 3);
  c->Clear();
  EXPECT_EQ(f.evicted.size(), 1u);  // no callback for a clear
  EXPECT_FALSE(c->Exist("b"));
  // The size limit still holds after a clear.
  c->Set("d", 4);
  c->Set("e", 5);
  c->Set("g", 6);
  EXPECT_EQ(f.evicted, (std::vector<std::string>{"a=1", "d=4"}));
}

TEST(LruCache, AddressKeys) {
  LruCache<netip::AddrPort, uint8_t> skip(WithSize(128), WithAge(600));
  netip::AddrPort a{*netip::IPAddr::Parse("2001:db8::1"), 443};
  skip.Compute(a, [](const uint8_t& n, bool) { return std::make_pair(static_cast<uint8_t>(n + 1), false); });
  skip.Compute(a, [](const uint8_t& n, bool) { return std::make_pair(static_cast<uint8_t>(n + 1), false); });
  EXPECT_EQ(skip.Get(a), std::make_pair(uint8_t{2}, true));
  a.port = 80;
  EXPECT_FALSE(skip.Get(a).second);
}

#ifndef NDEBUG
TEST(LruCacheDeathTest, CallbacksMustNotCallBackIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto evictInto = [] {
    LruCache<int, int>* self = nullptr;
    LruCache<int, int> c(WithSize(1), WithEvict([&self](const int&, const int&) { self->Exist(1); }));
    self = &c;
    c.Set(1, 1);
    c.Set(2, 2);
  };
  EXPECT_DEATH(evictInto(), "callback called back into its own container");
  LruCache<int, int> c;
  EXPECT_DEATH(c.GetOrStore(1, [&] { return c.Get(2).first; }), "callback called back into its own container");
}
#endif

TEST(LruCacheStress, EightThreads) {
  std::atomic<int64_t> now{kT};
  std::atomic<int> evictions{0};
  LruCache<uint32_t, std::shared_ptr<const uint32_t>> c(
      WithSize(256), WithAge(5), WithClock([&] { return now.load(); }),
      WithEvict([&](const uint32_t& k, const std::shared_ptr<const uint32_t>& v) {
        if (*v != k) ADD_FAILURE() << "value of " << k << " is " << *v;
        evictions++;
      }));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        const uint32_t k = rng() % 1024;
        const int r = rng() % 100;
        if (r < 40) {
          c.Set(k, std::make_shared<const uint32_t>(k));
        } else if (r < 80) {
          auto [v, ok] = c.Get(k);
          if (ok && *v != k) ADD_FAILURE() << "got " << *v << " for " << k;
        } else if (r < 88) {
          c.GetOrStore(k, [k] { return std::make_shared<const uint32_t>(k); });
        } else if (r < 95) {
          c.Delete(k);
        } else if (r < 99) {
          c.Exist(k);
        } else {
          now++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(evictions.load(), 0);
  int held = 0;
  for (uint32_t k = 0; k < 1024; ++k) held += c.Exist(k) ? 1 : 0;
  EXPECT_LE(held, 256);
}

}  // namespace
}  // namespace veltrane::lru
