// A concurrent hash map for tables that many tasks share: 64 shards, each a
// mutex and a hash table of immutable entries. An update swaps in a new
// entry, so a snapshot taken by Range stays valid while the map changes.
#pragma once

#include "core/common/maphash/maphash.h"
#include "core/common/xsync/reentry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltrane::xsync {

// What a Compute function asks for.
enum class ComputeOp {
  Cancel = 0,  // leave the map as it is
  Update = 1,  // store the returned value
  Delete = 2,  // remove the entry
};

template <typename K, typename V>
class Map {
 public:
  Map() = default;
  ~Map() { delete shards_.load(std::memory_order_acquire); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // (value, true), or (V{}, false) when the key is absent.
  std::pair<V, bool> Load(const K& key) const {
    AssertNotInCallback(this, "xsync.Map");
    const Shards* s = shards_.load(std::memory_order_acquire);
    if (s == nullptr) return {V{}, false};
    const uint64_t h = maphash::Comparable(s->seed, key);
    const Shard& sh = s->shard[ShardIndex(h)];
    std::lock_guard lk(sh.mu);
    auto it = sh.table.find(Probe{h, &key});
    if (it == sh.table.end()) return {V{}, false};
    return {it->e->value, true};
  }

  void Store(const K& key, V value) {
    AssertNotInCallback(this, "xsync.Map");
    auto [sh, h] = Locate(key);
    auto e = std::make_shared<const Entry>(key, std::move(value));
    std::shared_ptr<const Entry> old;  // released after the lock
    std::lock_guard lk(sh.mu);
    auto it = sh.table.find(Probe{h, &key});
    if (it != sh.table.end()) {
      old = std::exchange(it->e, std::move(e));
    } else {
      Insert(sh, Slot{h, std::move(e)});
    }
  }

  // (present value, true), or stores value and returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return LoadOrStoreFn(key, [&value] { return std::move(value); });
  }

  // Stores value; returns (old value, true) or (value, false) when it was absent.
  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    AssertNotInCallback(this, "xsync.Map");
    auto [sh, h] = Locate(key);
    auto e = std::make_shared<const Entry>(key, std::move(value));
    std::shared_ptr<const Entry> old;
    std::lock_guard lk(sh.mu);
    auto it = sh.table.find(Probe{h, &key});
    if (it != sh.table.end()) {
      old = std::exchange(it->e, std::move(e));
      return {old->value, true};
    }
    V stored = e->value;
    Insert(sh, Slot{h, std::move(e)});
    return {std::move(stored), false};
  }

  // Like LoadOrStore, but the value is made by ctor(), which runs at most
  // once, only when the key is absent, under the shard's lock: it must not
  // call into this map.
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& ctor) {
    AssertNotInCallback(this, "xsync.Map");
    auto [sh, h] = Locate(key);
    std::lock_guard lk(sh.mu);
    auto it = sh.table.find(Probe{h, &key});
    if (it != sh.table.end()) return {it->e->value, true};
    std::shared_ptr<const Entry> e;
    {
      CallbackScope scope(this);
      e = std::make_shared<const Entry>(key, static_cast<V>(ctor()));
    }
    V stored = e->value;
    Insert(sh, Slot{h, std::move(e)});
    return {std::move(stored), false};
  }

  // Removes the key; (old value, true), or (V{}, false) when it was absent.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    AssertNotInCallback(this, "xsync.Map");
    Shards* s = shards_.load(std::memory_order_acquire);
    if (s == nullptr) return {V{}, false};
    const uint64_t h = maphash::Comparable(s->seed, key);
    Shard& sh = s->shard[ShardIndex(h)];
    std::shared_ptr<const Entry> old;
    {
      std::lock_guard lk(sh.mu);
      auto it = sh.table.find(Probe{h, &key});
      if (it == sh.table.end()) return {V{}, false};
      old = std::move(it->e);
      Erase(sh, it);
    }
    return {old->value, true};
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // fn(current value or V{}, found) returns (new value, op), under the
  // shard's lock (it must not call into this map). Returns:
  //   Update: (new value, true); Cancel on a present key: (current, true);
  //   Delete of a present key: (old value, false); Cancel or Delete of an
  //   absent key: (V{}, false).
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    AssertNotInCallback(this, "xsync.Map");
    auto [sh, h] = Locate(key);
    std::shared_ptr<const Entry> old;
    std::unique_lock lk(sh.mu);
    auto it = sh.table.find(Probe{h, &key});
    const bool found = it != sh.table.end();
    std::pair<V, ComputeOp> r = [&] {
      CallbackScope scope(this);
      if (found) return static_cast<std::pair<V, ComputeOp>>(fn(static_cast<const V&>(it->e->value), true));
      return static_cast<std::pair<V, ComputeOp>>(fn(static_cast<const V&>(V{}), false));
    }();
    switch (r.second) {
      case ComputeOp::Update: {
        auto e = std::make_shared<const Entry>(key, std::move(r.first));
        V stored = e->value;
        if (found) {
          old = std::exchange(it->e, std::move(e));
        } else {
          Insert(sh, Slot{h, std::move(e)});
        }
        return {std::move(stored), true};
      }
      case ComputeOp::Delete:
        if (!found) return {V{}, false};
        old = std::move(it->e);
        Erase(sh, it);
        lk.unlock();
        return {old->value, false};
      case ComputeOp::Cancel:
      default:
        if (!found) return {V{}, false};
        return {it->e->value, true};
    }
  }

  // Calls fn(key, value) for the entries until it returns false. Each
  // shard is copied under its lock and then visited with no lock held, so
  // fn may call any operation of this map. A key is visited at most once;
  // entries stored after their shard was copied are not seen, entries
  // deleted after it still are.
  template <typename F>
  void Range(F&& fn) const {
    const Shards* s = shards_.load(std::memory_order_acquire);
    if (s == nullptr) return;
    std::vector<std::shared_ptr<const Entry>> scratch;
    for (const Shard& sh : s->shard) {
      {
        std::lock_guard lk(sh.mu);
        scratch.reserve(sh.table.size());
        for (const Slot& slot : sh.table) scratch.push_back(slot.e);
      }
      for (auto& e : scratch) {
        if (!fn(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
        e.reset();
      }
      scratch.clear();
    }
  }

  // Removes every entry. Shards are emptied one after another: a store that
  // runs at the same time may land before or after the clear.
  void Clear() {
    AssertNotInCallback(this, "xsync.Map");
    Shards* s = shards_.load(std::memory_order_acquire);
    if (s == nullptr) return;
    for (Shard& sh : s->shard) {
      Table gone;
      std::lock_guard lk(sh.mu);
      gone.swap(sh.table);
      sh.count.store(0, std::memory_order_relaxed);
    }
  }

  // The buckets the shards' tables hold: they grow with the entries and
  // fall back once a burst of them is gone.
  size_t Buckets() const {
    const Shards* s = shards_.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    size_t n = 0;
    for (const Shard& sh : s->shard) {
      std::lock_guard lk(sh.mu);
      n += sh.table.bucket_count();
    }
    return n;
  }

  // The number of entries; it may lag behind changes still in flight.
  int64_t Size() const {
    const Shards* s = shards_.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    int64_t n = 0;
    for (const Shard& sh : s->shard) n += sh.count.load(std::memory_order_relaxed);
    return n;
  }

 private:
  static constexpr size_t kShards = 64;

  struct Entry {
    Entry(const K& k, V v) : key(k), value(std::move(v)) {}
    const K key;
    const V value;
  };
  // The key lives in the entry; the slot caches its hash.
  struct Slot {
    uint64_t hash;
    mutable std::shared_ptr<const Entry> e;
  };
  struct Probe {
    uint64_t hash;
    const K* key;
  };
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(const Slot& s) const noexcept { return static_cast<size_t>(s.hash); }
    size_t operator()(const Probe& p) const noexcept { return static_cast<size_t>(p.hash); }
  };
  struct SlotEq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.hash == b.hash && a.e->key == b.e->key; }
    bool operator()(const Probe& p, const Slot& s) const { return p.hash == s.hash && *p.key == s.e->key; }
    bool operator()(const Slot& s, const Probe& p) const { return p.hash == s.hash && *p.key == s.e->key; }
  };
  using Table = std::unordered_set<Slot, SlotHash, SlotEq>;

  struct alignas(64) Shard {
    mutable std::mutex mu;
    Table table;
    std::atomic<int64_t> count{0};
  };
  struct Shards {
    maphash::Seed seed = maphash::MakeSeed();
    std::array<Shard, kShards> shard;
  };

  friend struct MapInternals;

  // What a resize of one shard's table does.
  enum class ResizeHint : int { kGrow = 0, kShrink = 1 };
  static constexpr size_t kMinBuckets = 8;

  // Under the shard's lock. Past a load of 0.75 the buckets double; when a
  // delete leaves fewer entries than 5/128 of the buckets they halve, so a
  // burst of entries (NAT sessions, connections) does not keep its memory.
  static void Insert(Shard& sh, Slot slot) {
    sh.table.insert(std::move(slot));
    sh.count.fetch_add(1, std::memory_order_relaxed);
    if (static_cast<double>(sh.table.size()) > static_cast<double>(sh.table.bucket_count()) * 0.75) {
      Resize(sh, ResizeHint::kGrow);
    }
  }
  static void Erase(Shard& sh, typename Table::iterator it) {
    sh.table.erase(it);
    sh.count.fetch_sub(1, std::memory_order_relaxed);
    const size_t buckets = sh.table.bucket_count();
    if (buckets > kMinBuckets && sh.table.size() <= (buckets * 5) >> 7) Resize(sh, ResizeHint::kShrink);
  }
  static void Resize(Shard& sh, ResizeHint hint) {
    switch (hint) {
      case ResizeHint::kGrow:
        sh.table.rehash(std::max(kMinBuckets, sh.table.bucket_count() * 2));
        return;
      case ResizeHint::kShrink:
        sh.table.rehash(std::max(kMinBuckets, sh.table.bucket_count() / 2));
        return;
    }
    std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
    std::abort();
  }

  // The top bits pick the shard; the shard's table uses the whole hash.
  static size_t ShardIndex(uint64_t h) { return static_cast<size_t>(h >> 58); }

  // The shards are built by the first change, so an unused map costs one
  // pointer.
  Shards* Built() {
    Shards* s = shards_.load(std::memory_order_acquire);
    if (s != nullptr) return s;
    auto fresh = std::make_unique<Shards>();
    if (shards_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return fresh.release();
    }
    return s;
  }

  std::pair<Shard&, uint64_t> Locate(const K& key) {
    Shards* s = Built();
    const uint64_t h = maphash::Comparable(s->seed, key);
    return {s->shard[ShardIndex(h)], h};
  }

  std::atomic<Shards*> shards_{nullptr};
};

}  // namespace veltrane::xsync
