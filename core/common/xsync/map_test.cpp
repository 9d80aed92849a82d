#include "core/common/xsync/map.h"

#include "core/common/netip/netip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::xsync {

// Reaches the shard resize the map runs on its own.
struct MapInternals {
  template <typename M>
  static void Resize(M& m, int hint) {
    M::Resize(m.shards_.load()->shard[0], static_cast<typename M::ResizeHint>(hint));
  }
};

namespace {

TEST(Map, ZeroValueIsEmptyAndUsable) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  int visits = 0;
  m.Range([&](const std::string&, int) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  m.Clear();
  m.Store("a", 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  EXPECT_EQ(m.Size(), 1);
}

// Each row: an operation on a map that holds {"k": 1} (or nothing), with the
// pair it must return and what "k" holds afterwards.
struct OpCase {
  const char* name;
  bool present;
  std::function<std::pair<int, bool>(Map<std::string, int>&)> op;
  std::pair<int, bool> want;
  std::pair<int, bool> after;
  int64_t size_after;
};

TEST(Map, OperationResults) {
  auto compute = [](ComputeOp op, int v) {
    return [op, v](Map<std::string, int>& m) {
      return m.Compute("k",
                       [op, v](const int& old, bool loaded) { return std::make_pair(v + (loaded ? old : 0), op); });
    };
  };
  auto store = [](Map<std::string, int>& m) {
    m.Store("k", 7);
    return std::make_pair(0, false);
  };
  auto del = [](Map<std::string, int>& m) {
    m.Delete("k");
    return std::make_pair(0, false);
  };
  const std::vector<OpCase> cases = {
      {"Store present", true, store, {0, false}, {7, true}, 1},
      {"Store absent", false, store, {0, false}, {7, true}, 1},
      {"LoadOrStore present", true, [](auto& m) { return m.LoadOrStore("k", 7); }, {1, true}, {1, true}, 1},
      {"LoadOrStore absent", false, [](auto& m) { return m.LoadOrStore("k", 7); }, {7, false}, {7, true}, 1},
      {"LoadAndStore present", true, [](auto& m) { return m.LoadAndStore("k", 7); }, {1, true}, {7, true}, 1},
      {"LoadAndStore absent", false, [](auto& m) { return m.LoadAndStore("k", 7); }, {7, false}, {7, true}, 1},
      {"LoadAndDelete present", true, [](auto& m) { return m.LoadAndDelete("k"); }, {1, true}, {0, false}, 0},
      {"LoadAndDelete absent", false, [](auto& m) { return m.LoadAndDelete("k"); }, {0, false}, {0, false}, 0},
      {"Delete present", true, del, {0, false}, {0, false}, 0},
      {"Compute update present", true, compute(ComputeOp::Update, 10), {11, true}, {11, true}, 1},
      {"Compute update absent", false, compute(ComputeOp::Update, 10), {10, true}, {10, true}, 1},
      {"Compute cancel present", true, compute(ComputeOp::Cancel, 10), {1, true}, {1, true}, 1},
      {"Compute cancel absent", false, compute(ComputeOp::Cancel, 10), {0, false}, {0, false}, 0},
      {"Compute delete present", true, compute(ComputeOp::Delete, 10), {1, false}, {0, false}, 0},
      {"Compute delete absent", false, compute(ComputeOp::Delete, 10), {0, false}, {0, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map<std::string, int> m;
    m.Store("other", 5);
    if (c.present) m.Store("k", 1);
    EXPECT_EQ(c.op(m), c.want);
    EXPECT_EQ(m.Load("k"), c.after);
    EXPECT_EQ(m.Size(), c.size_after + 1);
    EXPECT_EQ(m.Load("other"), std::make_pair(5, true));
  }
}

TEST(Map, LoadOrStoreFnRunsConstructorOnlyWhenAbsent) {
  Map<uint32_t, std::string> m;
  int calls = 0;
  auto ctor = [&] {
    ++calls;
    return std::string("made");
  };
  EXPECT_EQ(m.LoadOrStoreFn(1, ctor), std::make_pair(std::string("made"), false));
  EXPECT_EQ(m.LoadOrStoreFn(1, ctor), std::make_pair(std::string("made"), true));
  EXPECT_EQ(calls, 1);
  // A thrown constructor leaves the map unchanged.
  EXPECT_THROW(m.LoadOrStoreFn(2, []() -> std::string { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_FALSE(m.Load(2).second);
  EXPECT_EQ(m.Size(), 1);
}

TEST(Map, ConcurrentLoadOrStoreFnBuildsOnce) {
  for (int round = 0; round < 50; ++round) {
    Map<std::string, std::shared_ptr<int>> m;
    std::atomic<int> ctors{0};
    std::barrier start(8);
    std::vector<std::pair<std::shared_ptr<int>, bool>> got(8);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = m.LoadOrStoreFn("nat", [&] {
          ctors++;
          return std::make_shared<int>(i);
        });
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ctors.load(), 1);
    int fresh = 0;
    for (auto& [v, loaded] : got) {
      EXPECT_EQ(v, got[0].first);
      fresh += loaded ? 0 : 1;
    }
    EXPECT_EQ(fresh, 1);
  }
}

TEST(Map, ReplacedEntryKeepsOldValueForItsHolder) {
  // Range hands out entries that a later Store replaces, not mutates.
  Map<int, std::string> m;
  m.Store(1, "old");
  std::string seen;
  m.Range([&](const int&, const std::string& v) {
    m.Store(1, "new");
    seen = v;
    return true;
  });
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(m.Load(1).first, "new");
}

TEST(Map, RangeStopsAndToleratesChanges) {
  Map<int, int> m;
  for (int i = 0; i < 1000; ++i) m.Store(i, i);
  int calls = 0;
  m.Range([&](const int&, const int&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);

  // A callback that deletes what it visits and stores new keys neither
  // deadlocks nor sees a key twice.
  std::multiset<int> visited;
  std::map<int, int> model;
  for (int i = 0; i < 1000; ++i) model[i] = i;
  m.Range([&](const int& k, const int&) {
    visited.insert(k);
    m.Delete(k);
    m.Store(k + 1000, k);
    m.Store(k, -1);
    model.erase(k);
    model[k + 1000] = k;
    model[k] = -1;
    return true;
  });
  for (int k : visited) EXPECT_EQ(visited.count(k), 1u) << k;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(visited.count(i), 1u) << i;
  EXPECT_EQ(m.Size(), static_cast<int64_t>(model.size()));
  for (auto& [k, v] : model) EXPECT_EQ(m.Load(k), std::make_pair(v, true)) << k;
}

TEST(Map, ManyKeysOfEveryKeyKind) {
  Map<std::string, int> texts;
  Map<netip::AddrPort, bool> addrs;
  Map<uint16_t, int> ports;
  for (int i = 0; i < 5000; ++i) {
    texts.Store("conn-" + std::to_string(i), i);
    addrs.Store(netip::AddrPort{netip::IPAddr::V4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
                                static_cast<uint16_t>(40000 + i % 7)},
                true);
    ports.Store(static_cast<uint16_t>(i), i);
  }
  EXPECT_EQ(texts.Size(), 5000);
  EXPECT_EQ(addrs.Size(), 5000);
  EXPECT_EQ(ports.Size(), 5000);
  for (int i = 0; i < 5000; i += 2) {
    texts.Delete("conn-" + std::to_string(i));
    ports.Delete(static_cast<uint16_t>(i));
  }
  EXPECT_EQ(texts.Size(), 2500);
  EXPECT_EQ(ports.Size(), 2500);
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(texts.Load("conn-" + std::to_string(i)).second, i % 2 == 1);
    EXPECT_EQ(ports.Load(static_cast<uint16_t>(i)), std::make_pair(i % 2 ? i : 0, i % 2 == 1));
  }
  // The port is part of the key.
  netip::AddrPort a{netip::IPAddr::V4(10, 0, 0, 1), 40001};
  EXPECT_TRUE(addrs.Load(a).second);
  a.port = 40002;
  EXPECT_FALSE(addrs.Load(a).second);
  int64_t n = 0;
  texts.Range([&](const std::string&, const int&) { return ++n, true; });
  EXPECT_EQ(n, 2500);
  texts.Clear();
  EXPECT_EQ(texts.Size(), 0);
  EXPECT_FALSE(texts.Load("conn-1").second);
  texts.Store("conn-1", 1);
  EXPECT_EQ(texts.Size(), 1);
}

// A burst of entries grows the tables; once it is gone they shrink back,
// whichever way the entries left.
TEST(Map, TablesShrinkAfterABurst) {
  Map<uint32_t, int> m;
  m.Store(0, 0);
  const size_t idle = m.Buckets();
  for (uint32_t i = 1; i <= 20000; ++i) m.Store(i, 1);
  const size_t busy = m.Buckets();
  EXPECT_GE(busy, 20000u * 4 / 3);
  for (uint32_t i = 1; i <= 20000; ++i) {
    if (i % 2 == 0) {
      m.Delete(i);
    } else {
      m.Compute(i, [](const int&, bool) { return std::make_pair(0, ComputeOp::Delete); });
    }
  }
  EXPECT_EQ(m.Size(), 1);
  EXPECT_LE(m.Buckets(), busy / 4) << idle;
  EXPECT_EQ(m.Load(0), std::make_pair(0, true));
}

TEST(MapDeathTest, UnknownResizeHintStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Map<int, int> m;
  m.Store(1, 1);
  EXPECT_DEATH(MapInternals::Resize(m, 7), "unexpected resize hint: 7");
}

#ifndef NDEBUG
TEST(MapDeathTest, CallbackMustNotCallBackIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Map<int, int> m;
  m.Store(1, 1);
  EXPECT_DEATH(m.Compute(2, [&](const int&, bool) { return std::make_pair(m.Load(1).first, ComputeOp::Update); }),
               "callback called back into its own container");
  EXPECT_DEATH(m.LoadOrStoreFn(3, [&] { return m.Size() == 0 ? 0 : m.LoadOrStore(4, 4).first; }),
               "callback called back into its own container");
  // Another map is fine.
  Map<int, int> other;
  m.Compute(5, [&](const int&, bool) { return std::make_pair(other.LoadOrStore(1, 9).first, ComputeOp::Update); });
  EXPECT_EQ(m.Load(5).first, 9);
}
#endif

// Eight threads on shared and private keys. Private keys are checked
// exactly; shared keys are checked for consistency at the end.
TEST(MapStress, EightThreads) {
  Map<std::string, int64_t> m;
  constexpr int kThreads = 8;
  constexpr int kOps = 20000;
  std::vector<std::map<std::string, int64_t>> mine(kThreads);
  std::vector<std::thread> ts;
  std::barrier start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      auto& own = mine[t];
      start.arrive_and_wait();
      for (int i = 0; i < kOps; ++i) {
        const int r = rng() % 100;
        const std::string priv = fmt::format("p{}-{}", t, rng() % 256);
        const std::string shared = fmt::format("s{}", rng() % 64);
        if (r < 30) {
          m.Store(priv, i);
          own[priv] = i;
        } else if (r < 45) {
          auto [v, ok] = m.Load(priv);
          auto it = own.find(priv);
          ASSERT_EQ(ok, it != own.end());
          if (ok) {
            ASSERT_EQ(v, it->second);
          }
        } else if (r < 55) {
          auto [v, ok] = m.LoadAndDelete(priv);
          ASSERT_EQ(ok, own.erase(priv) == 1);
        } else if (r < 70) {
          m.Compute(shared, [](const int64_t& old, bool loaded) { return std::make_pair(old + 1, ComputeOp::Update); });
        } else if (r < 80) {
          m.LoadOrStoreFn(shared, [] { return int64_t{1000000}; });
        } else if (r < 85) {
          m.Delete(shared);
        } else if (r < 95) {
          m.Load(shared);
        } else {
          int64_t seen = 0;
          m.Range([&](const std::string&, const int64_t&) { return ++seen < 50; });
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  size_t priv = 0;
  for (int t = 0; t < kThreads; ++t) {
    priv += mine[t].size();
    for (auto& [k, v] : mine[t]) EXPECT_EQ(m.Load(k), std::make_pair(v, true));
  }
  int64_t ranged = 0;
  m.Range([&](const std::string&, const int64_t&) { return ++ranged, true; });
  EXPECT_EQ(ranged, m.Size());
  EXPECT_GE(m.Size(), static_cast<int64_t>(priv));
  EXPECT_LE(m.Size(), static_cast<int64_t>(priv) + 64);
}

}  // namespace
}  // namespace veltrane::xsync
