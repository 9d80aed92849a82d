// A cache split by key hash into shards with a lock each, so that lookups
// from different workers rarely meet on one lock. A cache too small to
// give each shard kShardMin entries stays one shard and keeps its exact
// eviction order; a larger one evicts least recently used per shard.
#pragma once

#include "core/common/maphash/maphash.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace veltrane::dns {

template <typename K, typename Shard>
class shardedCache {
 public:
  static constexpr int kShardMin = 256;
  static constexpr size_t kShardMax = 16;

  // make(n) builds one shard of at most n entries (n <= 0: no limit).
  template <typename Make>
  shardedCache(int size, Make make) {
    const size_t n = ShardCount(size);
    const int each = size <= 0 ? size : static_cast<int>((static_cast<size_t>(size) + n - 1) / n);
    shards_.reserve(n);
    for (size_t i = 0; i < n; ++i) shards_.push_back(make(each));
  }

  // The shard count is a power of two: the low bits of the hash choose.
  size_t IndexOf(const K& key) const { return maphash::Comparable(Seed(), key) & (shards_.size() - 1); }
  Shard& For(const K& key) { return *shards_[IndexOf(key)]; }
  size_t Count() const { return shards_.size(); }
  Shard& At(size_t i) { return *shards_[i]; }

  static size_t ShardCount(int size) {
    if (size <= 0) return kShardMax;
    size_t n = 1;
    while (n * 2 <= kShardMax && static_cast<size_t>(size) / (n * 2) >= static_cast<size_t>(kShardMin)) n *= 2;
    return n;
  }

 private:
  // One seed per process and key type: caches of one size place every key
  // in the same shard, so a copy can go shard by shard.
  static maphash::Seed Seed() {
    static const maphash::Seed s = maphash::MakeSeed();
    return s;
  }

  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace veltrane::dns
