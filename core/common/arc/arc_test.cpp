#include "core/common/arc/arc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::arc {

// Reads the cache's lists for the tests.
template <typename K, typename V>
struct ArcTestPeer {
  using Cache = ARC<K, V>;
  // The keys of one list, front first; ghosts are marked with a '~'.
  static std::string List(Cache& c, int which) {
    std::string out;
    auto& l = c.lists_[which];
    for (auto* n = l.head.next; n != &l.head; n = n->next) {
      auto* e = static_cast<typename Cache::Entry*>(n);
      if (!out.empty()) out += ",";
      if (e->ghost) out += '~';
      out += std::string(*e->key);
    }
    return out;
  }
  // "t1|t2|b1|b2 p=N"
  static std::string State(Cache& c) {
    return List(c, Cache::kT1) + "|" + List(c, Cache::kT2) + "|" + List(c, Cache::kB1) + "|" + List(c, Cache::kB2) +
           " p=" + std::to_string(c.p_);
  }
  // Empty when the structure is sound.
  static std::string Check(Cache& c) {
    int64_t live = 0, listed = 0;
    for (int i = 0; i < 4; ++i) {
      int64_t n = 0;
      auto& l = c.lists_[i];
      for (auto* x = l.head.next; x != &l.head; x = x->next) {
        auto* e = static_cast<typename Cache::Entry*>(x);
        if (e->ll != i) return "entry on the wrong list";
        if ((i == Cache::kB1 || i == Cache::kB2) && !e->ghost) return "live entry on a ghost list";
        if (i == Cache::kT1 && e->ghost) return "ghost on t1";
        if (!e->ghost) ++live;
        ++n;
      }
      if (n != l.len) return "list length out of step";
      listed += n;
    }
    if (listed != static_cast<int64_t>(c.cache_.size())) return "index and lists disagree";
    if (live != c.len_) return "len counts " + std::to_string(c.len_) + ", live " + std::to_string(live);
    if (c.len_ > c.c_) return "more live entries than the capacity";
    if (c.lists_[Cache::kT1].len + c.lists_[Cache::kT2].len > c.c_) return "|t1|+|t2| > c";
    if (c.lists_[Cache::kT1].len + c.lists_[Cache::kB1].len > c.c_) return "|t1|+|b1| > c";
    if (listed > 2 * c.c_) return "more than 2c keys";
    if (c.p_ < 0 || c.p_ > c.c_) return "p out of range";
    return "";
  }
};

namespace {

using Peer = ArcTestPeer<std::string, int>;
using Cache = ARC<std::string, int>;
using TimePoint = std::chrono::system_clock::time_point;

void Set(Cache& c, const std::string& k, int v = 0) { c.SetWithExpire(k, v, TimePoint{}); }

// Capacity-2 walks: each step is "+k" (store), "?k" (lookup, expecting hit
// or miss as given by a trailing "!" or "-"), followed by the state it must
// leave ("t1|t2|b1|b2 p=N", front first, ghosts with '~') and Len.
struct Step {
  std::string op;
  std::string state;
  int64_t len;
};

void Walk(const std::vector<Step>& steps) {
  Cache c(WithSize(2));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.op);
    const std::string key = s.op.substr(1, 1);
    if (s.op[0] == '+') {
      Set(c, key, static_cast<int>(key[0]));
    } else {
      auto [v, hit] = c.Get(key);
      EXPECT_EQ(hit, s.op.back() == '!');
      if (hit) {
        EXPECT_EQ(v, static_cast<int>(key[0]));
      }
    }
    EXPECT_EQ(Peer::State(c), s.state);
    EXPECT_EQ(c.Len(), s.len);
    EXPECT_EQ(Peer::Check(c), "");
  }
}

TEST(ARC, NewKeyIntoFullT1DropsWithoutGhost) {
  Walk({{"+a", "a||| p=0", 1}, {"+b", "b,a||| p=0", 2}, {"+c", "c,b||| p=0", 2}, {"?a-", "c,b||| p=0", 2}});
}

TEST(ARC, SecondUseMovesToT2) {
  Walk({{"+a", "a||| p=0", 1},
        {"+b", "b,a||| p=0", 2},
        {"?a!", "b|a|| p=0", 2},
        {"+b", "|b,a|| p=0", 2},
        {"?a!", "|a,b|| p=0", 2}});
}

TEST(ARC, LookupMovesGhostToT2AndStoreFillsIt) {
  Walk({{"+a", "a||| p=0", 1},
        {"+b", "b,a||| p=0", 2},
        {"?b!", "a|b|| p=0", 2},
        {"+d", "d|b|~a| p=0", 2},    // total 2 >= c: a becomes a ghost on b1
        {"?a-", "d|~a||~b p=1", 1},  // p rises to 1; b goes to b2; a moves to t2 still a ghost
        {"+a", "d|a||~b p=1", 2}});  // filled in place
}

TEST(ARC, DroppingAGhostKeepsLen) {
  Walk({{"+a", "a||| p=0", 1},
        {"+b", "b,a||| p=0", 2},
        {"?b!", "a|b|| p=0", 2},
        {"+d", "d|b|~a| p=0", 2},
        {"+e", "e|b|~d| p=0", 2}});  // ghost a dropped, d becomes the ghost
}

TEST(ARC, GhostOfT2LowersP) {
  Walk({{"+a", "a||| p=0", 1},
        {"+b", "b,a||| p=0", 2},
        {"?b!", "a|b|| p=0", 2},
        {"+d", "d|b|~a| p=0", 2},
        {"?a-", "d|~a||~b p=1", 1},
        {"?b-", "|~b,~a|~d| p=0", 0}});  // b2 hit: p falls to 0, so t1 gives d
}

TEST(ARC, UnknownKeyChangesNothing) {
  Cache c(WithSize(2));
  Set(c, "a", 1);
  const std::string before = Peer::State(c);
  EXPECT_EQ(c.Get("zz"), std::make_pair(0, false));
  EXPECT_EQ(std::get<2>(c.GetWithExpire("zz")), false);
  EXPECT_EQ(Peer::State(c), before);
}

TEST(ARC, ExpiryIsStoredNotEnforced) {
  Cache c(WithSize(4));
  const auto past = TimePoint(std::chrono::seconds(1000)) + std::chrono::milliseconds(700);
  c.SetWithExpire("q", 7, past);
  auto [v, exp, ok] = c.GetWithExpire("q");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(exp, TimePoint(std::chrono::seconds(1000)));
  EXPECT_EQ(std::get<2>(c.GetWithExpire("none")), false);
  EXPECT_EQ(std::get<1>(c.GetWithExpire("none")), TimePoint{});
}

TEST(ARC, ClearForgetsSplitKeepsCapacity) {
  Cache c(WithSize(2));
  Set(c, "a");
  Set(c, "b");
  c.Get("b");
  Set(c, "d");
  c.Get("a");  // p = 1
  c.Clear();
  EXPECT_EQ(Peer::State(c), "||| p=0");
  EXPECT_EQ(c.Len(), 0);
  Set(c, "x");
  Set(c, "y");
  Set(c, "z");
  EXPECT_EQ(Peer::State(c), "z,y||| p=0");
}

TEST(ARC, CapacityBelowOneHoldsOne) {
  for (int size : {0, -3}) {
    Cache c(WithSize(size));
    Set(c, "a", 1);
    Set(c, "b", 2);
    EXPECT_EQ(c.Len(), 1);
    EXPECT_EQ(c.Get("b"), std::make_pair(2, true));
  }
}

// Random walks over small capacities: the structure stays sound and a hit
// always returns the value stored last for that key.
TEST(ARC, RandomWalksKeepInvariants) {
  std::mt19937 rng(7);
  for (int cap = 1; cap <= 5; ++cap) {
    for (int round = 0; round < 300; ++round) {
      Cache c(WithSize(cap));
      std::map<std::string, int> last;
      for (int i = 0; i < 200; ++i) {
        const std::string k(1, static_cast<char>('a' + rng() % (3 * cap + 2)));
        if (rng() % 2) {
          auto [v, hit] = c.Get(k);
          if (hit) {
            ASSERT_EQ(v, last.at(k));
          }
        } else {
          last[k] = i;
          Set(c, k, i);
        }
        const std::string bad = Peer::Check(c);
        ASSERT_EQ(bad, "") << "capacity " << cap << " step " << i << ": " << Peer::State(c);
      }
    }
  }
}

TEST(ARCStress, EightThreads) {
  ARC<uint32_t, uint64_t> c(WithSize(512));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        const uint32_t k = rng() % 2048;
        if (rng() % 3 == 0) {
          c.SetWithExpire(k, uint64_t{k} * 3, TimePoint(std::chrono::seconds(k)));
        } else {
          auto [v, exp, ok] = c.GetWithExpire(k);
          if (ok && (v != uint64_t{k} * 3 || exp != TimePoint(std::chrono::seconds(k)))) ADD_FAILURE() << k;
        }
        if (i % 5000 == 0 && t == 0) c.Len();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c.Len(), 512);
  EXPECT_GT(c.Len(), 0);
}

}  // namespace
}  // namespace veltrane::arc
