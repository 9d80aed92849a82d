// A key-value cache under one lock with three optional limits: a maximum
// number of entries (least recently used leaves first), a maximum age in
// whole seconds, and a stale mode in which entries keep their expiry but
// never expire by themselves.
#pragma once

#include "core/common/maphash/maphash.h"
#include "core/common/xsync/reentry.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace veltrane::lru {

// Options, applied in the order given to the constructor.
struct AgeOption {
  int64_t seconds;
};
struct SizeOption {
  int size;
};
struct StaleOption {
  bool stale;
};
struct UpdateAgeOnGetOption {};
template <typename F>
struct EvictOption {
  F fn;
};
struct ClockOption {
  std::function<int64_t()> now;
};

// Maximum age of an entry in seconds; 0 or less: entries do not age.
inline AgeOption WithAge(int64_t seconds) { return {seconds}; }
// Maximum number of entries; 0 or less: no limit.
inline SizeOption WithSize(int size) { return {size}; }
// Stale mode: entries never expire by themselves.
inline StaleOption WithStale(bool stale) { return {stale}; }
// A successful lookup renews the entry's expiry to now plus the age.
inline UpdateAgeOnGetOption WithUpdateAgeOnGet() { return {}; }
// fn(key, value) for every entry that leaves by size, expiry or deletion.
// It runs under the cache's lock and must not call into the cache.
template <typename F>
EvictOption<F> WithEvict(F fn) {
  return {std::move(fn)};
}
// The wall clock in whole Unix seconds; tests pass their own.
inline ClockOption WithClock(std::function<int64_t()> now) { return {std::move(now)}; }

template <typename K, typename V>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  template <typename... Opts>
  explicit LruCache(Opts&&... opts) {
    (Apply(std::forward<Opts>(opts)), ...);
  }
  ~LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // (value, true), or (V{}, false) on a miss.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(Lock());
    Node* n = Lookup(key);
    if (n == nullptr) return {V{}, false};
    return {n->value, true};
  }

  // (value, expiry, true), or (V{}, TimePoint{}, false) on a miss. In stale
  // mode the expiry may lie in the past; the caller decides.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(Lock());
    Node* n = Lookup(key);
    if (n == nullptr) return {V{}, TimePoint{}, false};
    return {n->value, TimePoint(std::chrono::seconds(n->expires)), true};
  }

  // Whether the key is held, expired or not; changes nothing.
  bool Exist(const K& key) {
    std::lock_guard lk(Lock());
    return index_.find(key) != index_.end();
  }

  // Stores with expiry now + age when an age is set, else expiry 0.
  void Set(const K& key, V value) {
    std::lock_guard lk(Lock());
    StoreLocked(key, std::move(value), DefaultExpiry());
  }

  // Stores with the given expiry (whole seconds, fraction dropped).
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(Lock());
    StoreLocked(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // SetWithExpire that tells whether the key was new or held another value.
  bool SetWithExpireChanged(const K& key, V value, TimePoint expires)
    requires std::equality_comparable<V>
  {
    std::lock_guard lk(Lock());
    auto it = index_.find(key);
    const bool changed = it == index_.end() || !(it->second.value == value);
    StoreLocked(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
    return changed;
  }

  // (value, true) on a hit; else stores ctor() as Set does and returns
  // (it, false). ctor runs under the lock and must not call into the cache.
  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& ctor) {
    std::lock_guard lk(Lock());
    if (Node* n = Lookup(key)) return {n->value, true};
    V v = Invoke([&] { return static_cast<V>(ctor()); });
    StoreLocked(key, v, DefaultExpiry());
    return {std::move(v), false};
  }

  // fn(current value or V{}, found) returns (new value, delete). Delete
  // removes a found key and gives (V{}, false); otherwise the new value is
  // stored as Set does and returned with true. fn runs under the lock.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(Lock());
    Node* n = Lookup(key);
    std::pair<V, bool> r = Invoke([&] {
      return static_cast<std::pair<V, bool>>(n ? fn(static_cast<const V&>(n->value), true)
                                               : fn(static_cast<const V&>(V{}), false));
    });
    if (r.second) {
      if (n != nullptr) Remove(n);
      return {V{}, false};
    }
    StoreLocked(key, r.first, DefaultExpiry());
    return {std::move(r.first), true};
  }

  // Removes the key when held (the eviction callback sees it).
  void Delete(const K& key) {
    std::lock_guard lk(Lock());
    auto it = index_.find(key);
    if (it != index_.end()) Remove(&it->second);
  }

  // Drops every entry without callbacks; the options stay.
  void Clear() {
    Index gone;
    std::lock_guard lk(Lock());
    gone.swap(index_);
    list_.prev = list_.next = &list_;
  }

  // Replaces target's entries by copies of this cache's, in the same
  // recency order. Neither cache's limits apply while copying and the
  // target's former entries leave without callbacks. Two caches must not be
  // cloned into each other at the same time.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    Index gone;
    std::lock_guard lk(Lock());
    std::lock_guard lk2(target.Lock());
    gone.swap(target.index_);
    target.list_.prev = target.list_.next = &target.list_;
    for (Links* l = list_.next; l != &list_; l = l->next) {
      const Node* src = static_cast<const Node*>(l);
      auto [it, inserted] = target.index_.try_emplace(*src->key);
      Node& n = it->second;
      n.key = &it->first;
      n.value = src->value;
      n.expires = src->expires;
      target.PushBack(&n);
    }
  }

 private:
  struct Links {
    Links* prev = this;
    Links* next = this;
  };
  struct Node : Links {
    V value{};
    int64_t expires = 0;
    const K* key = nullptr;  // the index's own copy
  };
  using Index = std::unordered_map<K, Node, maphash::Hasher<K>>;

  void Apply(AgeOption o) { maxAge_ = o.seconds; }
  void Apply(SizeOption o) { maxSize_ = o.size; }
  void Apply(StaleOption o) { staleReturn_ = o.stale; }
  void Apply(UpdateAgeOnGetOption) { updateAgeOnGet_ = true; }
  template <typename F>
  void Apply(EvictOption<F> o) {
    onEvict_ = std::move(o.fn);
  }
  void Apply(ClockOption o) { clock_ = std::move(o.now); }

  std::mutex& Lock() {
    xsync::AssertNotInCallback(this, "lru.LruCache");
    return mu_;
  }

  template <typename F>
  decltype(auto) Invoke(F&& f) {
    xsync::CallbackScope scope(this);
    return f();
  }

  int64_t Now() const {
    if (clock_) return clock_();
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool ExpiryEnforced() const { return maxAge_ > 0 && !staleReturn_; }
  int64_t DefaultExpiry() const { return maxAge_ > 0 ? Now() + maxAge_ : 0; }

  void Unlink(Links* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = n;
  }
  void PushBack(Links* n) {
    n->prev = list_.prev;
    n->next = &list_;
    list_.prev->next = n;
    list_.prev = n;
  }
  void MoveToBack(Node* n) {
    Unlink(n);
    PushBack(n);
  }
  Node* Front() { return list_.next == &list_ ? nullptr : static_cast<Node*>(list_.next); }

  // Unlinks, unindexes, then tells the callback.
  void Remove(Node* n) {
    Unlink(n);
    auto handle = index_.extract(*n->key);
    if (onEvict_) Invoke([&] { onEvict_(handle.key(), handle.mapped().value); });
  }

  void Prune(int64_t now) {
    if (!ExpiryEnforced()) return;
    while (Node* f = Front()) {
      if (now < f->expires) break;
      Remove(f);
    }
  }

  Node* Lookup(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Node* n = &it->second;
    if (maxAge_ <= 0) {
      MoveToBack(n);
      return n;
    }
    const int64_t now = Now();
    if (!staleReturn_ && now >= n->expires) {
      Remove(n);
      Prune(now);
      return nullptr;
    }
    MoveToBack(n);
    if (updateAgeOnGet_) n->expires = now + maxAge_;
    return n;
  }

  void StoreLocked(const K& key, V value, int64_t expires) {
    auto [it, inserted] = index_.try_emplace(key);
    Node* n = &it->second;
    n->value = std::move(value);
    n->expires = expires;
    if (inserted) {
      n->key = &it->first;
      PushBack(n);
      if (maxSize_ > 0 && index_.size() > static_cast<size_t>(maxSize_)) Remove(Front());
    } else {
      MoveToBack(n);
    }
    Prune(Now());
  }

  int64_t maxAge_ = 0;
  int maxSize_ = 0;
  bool updateAgeOnGet_ = false;
  bool staleReturn_ = false;
  EvictCallback onEvict_;
  std::function<int64_t()> clock_;

  std::mutex mu_;
  Index index_;
  Links list_;  // front: least recently used; back: most recently used
};

}  // namespace veltrane::lru
