// Operations per second of the shared containers: the concurrent map at 8
// threads (NAT lookups per datagram, connection tracking), and the LRU and
// ARC caches at 4096 entries. Each is measured next to the direct path of
// one mutex around a standard hash map, in the same run.
#include "core/common/arc/arc.h"
#include "core/common/lru/lru.h"
#include "core/common/xsync/map.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace veltrane;

constexpr uint32_t kKeys = 1 << 16;

// One mutex around std::unordered_map: the baseline.
template <typename K, typename V>
struct LockedMap {
  std::mutex mu;
  std::unordered_map<K, V> m;
  std::pair<V, bool> Load(const K& k) {
    std::lock_guard lk(mu);
    auto it = m.find(k);
    return it == m.end() ? std::pair<V, bool>{V{}, false} : std::pair<V, bool>{it->second, true};
  }
  void Store(const K& k, V v) {
    std::lock_guard lk(mu);
    m[k] = std::move(v);
  }
};

std::vector<std::string> TextKeys() {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < kKeys; ++i)
    keys.push_back("udp:192.168.1." + std::to_string(i % 250) + ":" + std::to_string(i));
  return keys;
}

// 90% loads, 10% stores over 64Ki keys, all present.
template <typename M, typename Key>
void MapMixed(benchmark::State& state, M& m, const std::vector<Key>& keys) {
  std::mt19937 rng(state.thread_index());
  uint64_t ops = 0;
  for (auto _ : state) {
    const Key& k = keys[rng() & (kKeys - 1)];
    if (rng() % 10 == 0) {
      m.Store(k, ops);
    } else {
      benchmark::DoNotOptimize(m.Load(k));
    }
    ++ops;
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
}

template <typename M, typename Key>
M& Filled(const std::vector<Key>& keys) {
  static M* m = [&] {
    auto* p = new M();
    for (const auto& k : keys) p->Store(k, 0);
    return p;
  }();
  return *m;
}

const std::vector<uint32_t>& IntKeys() {
  static const std::vector<uint32_t> keys = [] {
    std::vector<uint32_t> v(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) v[i] = i;
    return v;
  }();
  return keys;
}
const std::vector<std::string>& StrKeys() {
  static const std::vector<std::string> keys = TextKeys();
  return keys;
}

void BM_XsyncMapU32(benchmark::State& state) {
  MapMixed(state, Filled<xsync::Map<uint32_t, uint64_t>>(IntKeys()), IntKeys());
}
void BM_LockedMapU32(benchmark::State& state) {
  MapMixed(state, Filled<LockedMap<uint32_t, uint64_t>>(IntKeys()), IntKeys());
}
void BM_XsyncMapText(benchmark::State& state) {
  MapMixed(state, Filled<xsync::Map<std::string, uint64_t>>(StrKeys()), StrKeys());
}
void BM_LockedMapText(benchmark::State& state) {
  MapMixed(state, Filled<LockedMap<std::string, uint64_t>>(StrKeys()), StrKeys());
}
BENCHMARK(BM_XsyncMapU32)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapU32)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_XsyncMapText)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapText)->Threads(1)->Threads(8)->UseRealTime();

// Caches of 4096 entries over 8192 keys: about half the lookups miss and
// are followed by a store, as an answer cache does.
template <typename C>
void CacheMixed(benchmark::State& state, C& c) {
  std::mt19937 rng(state.thread_index() + 1);
  const auto exp = std::chrono::system_clock::now();
  uint64_t ops = 0;
  for (auto _ : state) {
    const std::string& k = StrKeys()[rng() & 8191];
    auto r = c.GetWithExpire(k);
    if (!std::get<2>(r)) c.SetWithExpire(k, ops, exp);
    benchmark::DoNotOptimize(r);
    ++ops;
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
}

// The same traffic on a plain map with no eviction at all: the direct path.
struct LockedCache {
  LockedMap<std::string, uint64_t> m;
  std::tuple<uint64_t, std::chrono::system_clock::time_point, bool> GetWithExpire(const std::string& k) {
    auto [v, ok] = m.Load(k);
    return {v, {}, ok};
  }
  void SetWithExpire(const std::string& k, uint64_t v, std::chrono::system_clock::time_point) { m.Store(k, v); }
};

void BM_Lru4096(benchmark::State& state) {
  static lru::LruCache<std::string, uint64_t> c(lru::WithSize(4096), lru::WithStale(true));
  CacheMixed(state, c);
}
void BM_Arc4096(benchmark::State& state) {
  static arc::ARC<std::string, uint64_t> c(arc::WithSize(4096));
  CacheMixed(state, c);
}
void BM_LockedMapNoEviction(benchmark::State& state) {
  static LockedCache c;
  CacheMixed(state, c);
}
BENCHMARK(BM_Lru4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Arc4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapNoEviction)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
