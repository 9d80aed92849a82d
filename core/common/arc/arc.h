// An adaptive replacement cache: its capacity is split between entries seen
// once recently (t1) and entries seen at least twice (t2), and the keys of
// entries recently dropped from either side (ghosts on b1 and b2) steer the
// split towards the side whose dropped keys come back. Lookups run the same
// request step as stores, so a lookup of a ghost moves it to t2 still
// without a value; a following store fills it in place. Entries carry an
// expiry that is stored and returned, never enforced.
#pragma once

#include "core/common/maphash/maphash.h"
#include "core/common/xsync/reentry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace veltrane::arc {

struct SizeOption {
  int size;
};
// The capacity: how many entries hold a value at most (at least 1).
inline SizeOption WithSize(int size) { return {size}; }

template <typename K, typename V>
class ARC {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  template <typename... Opts>
  explicit ARC(Opts&&... opts) {
    (Apply(std::forward<Opts>(opts)), ...);
    // A cache that can hold nothing would drop from empty lists.
    c_ = std::max<int64_t>(c_, 1);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // (value, true), or (V{}, false) on a miss (also for a ghost).
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(Lock());
    Entry* e = Lookup(key);
    if (e == nullptr) return {V{}, false};
    return {e->value, true};
  }

  // (value, expiry, true), or (V{}, TimePoint{}, false). The expiry may lie
  // in the past; the caller decides.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(Lock());
    Entry* e = Lookup(key);
    if (e == nullptr) return {V{}, TimePoint{}, false};
    return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
  }

  // Stores with the expiry in whole seconds (fraction dropped).
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(Lock());
    const int64_t exp = std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    auto [it, inserted] = cache_.try_emplace(key);
    Entry* e = &it->second;
    if (inserted) {
      e->key = &it->first;
      ++len_;
    } else if (e->ghost) {
      ++len_;
    }
    e->value = std::move(value);
    e->expires = exp;
    e->ghost = false;
    Request(e);
  }

  // Entries that hold a value.
  int64_t Len() {
    std::lock_guard lk(Lock());
    return len_;
  }

  // Forgets everything, including the adapted split; the capacity stays.
  void Clear() {
    Index gone;
    std::lock_guard lk(Lock());
    gone.swap(cache_);
    for (List& l : lists_) l.Reset();
    p_ = 0;
    len_ = 0;
  }

 private:
  template <typename, typename>
  friend struct ArcTestPeer;

  enum ListId : uint8_t { kT1, kB1, kT2, kB2, kNone };

  struct Links {
    Links* prev = this;
    Links* next = this;
  };
  struct Entry : Links {
    V value{};
    int64_t expires = 0;
    bool ghost = false;
    ListId ll = kNone;
    const K* key = nullptr;  // the index's own copy
  };
  using Index = std::unordered_map<K, Entry, maphash::Hasher<K>>;

  // A doubly linked list with a sentinel; front = most recently used.
  struct List {
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    Links head;
    int64_t len = 0;
    void Reset() {
      head.prev = head.next = &head;
      len = 0;
    }
    void PushFront(Entry* e) {
      e->next = head.next;
      e->prev = &head;
      head.next->prev = e;
      head.next = e;
      ++len;
    }
    void Remove(Entry* e) {
      e->prev->next = e->next;
      e->next->prev = e->prev;
      e->prev = e->next = e;
      --len;
    }
    Entry* Back() { return len == 0 ? nullptr : static_cast<Entry*>(head.prev); }
  };

  void Apply(SizeOption o) { c_ = o.size; }

  std::mutex& Lock() {
    xsync::AssertNotInCallback(this, "arc.ARC");
    return mu_;
  }

  Entry* Lookup(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = &it->second;
    Request(e);
    return e->ghost ? nullptr : e;
  }

  void SetMRU(Entry* e, ListId to) {
    if (e->ll != kNone) lists_[e->ll].Remove(e);
    lists_[to].PushFront(e);
    e->ll = to;
  }

  // Drops the last entry of a list outright: no ghost is kept.
  void DelLRU(ListId from) {
    Entry* e = lists_[from].Back();
    if (e == nullptr) return;
    lists_[from].Remove(e);
    if (!e->ghost) --len_;
    cache_.erase(cache_.find(*e->key));
  }

  // Turns the last entry of t1 or t2 into a ghost on b1 or b2.
  void Replace(const Entry* requested) {
    List& t1 = lists_[kT1];
    ListId from = kT2;
    if (t1.len > 0 && (t1.len > p_ || (requested->ll == kB2 && t1.len == p_))) from = kT1;
    Entry* victim = lists_[from].Back();
    if (victim == nullptr) return;  // not reached while the invariants hold
    SetMRU(victim, from == kT1 ? kB1 : kB2);
    if (!victim->ghost) --len_;
    victim->value = V{};
    victim->ghost = true;
  }

  void Request(Entry* e) {
    List& t1 = lists_[kT1];
    List& t2 = lists_[kT2];
    List& b1 = lists_[kB1];
    List& b2 = lists_[kB2];
    switch (e->ll) {
      case kT1:
      case kT2:
        SetMRU(e, kT2);
        return;
      case kB1: {
        const int64_t delta = b2.len > b1.len ? b2.len / b1.len : 1;
        p_ = std::min(p_ + delta, c_);
        Replace(e);
        SetMRU(e, kT2);
        return;
      }
      case kB2: {
        const int64_t delta = b1.len > b2.len ? b1.len / b2.len : 1;
        p_ = std::max<int64_t>(p_ - delta, 0);
        Replace(e);
        SetMRU(e, kT2);
        return;
      }
      case kNone: {
        const int64_t l1 = t1.len + b1.len;
        if (l1 == c_) {
          if (t1.len < c_) {
            DelLRU(kB1);
            Replace(e);
          } else {
            DelLRU(kT1);
          }
        } else if (l1 < c_) {
          const int64_t total = t1.len + t2.len + b1.len + b2.len;
          if (total >= c_) {
            if (total == 2 * c_) DelLRU(kB2);
            Replace(e);
          }
        }
        SetMRU(e, kT1);
        return;
      }
    }
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  int64_t len_ = 0;
  List lists_[4];
  Index cache_;
  std::mutex mu_;
};

}  // namespace veltrane::arc
