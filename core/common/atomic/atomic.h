// Typed atomic holders for settings and counters that change while traffic
// flows. Every operation is a single sequentially consistent step; none
// takes a lock. TypedValue publishes whole immutable copies, so a value of
// any size is read and replaced atomically as a whole.
#pragma once

#include "core/common/errors/error.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// libstdc++ before 13 does not tell ThreadSanitizer about the lock inside
// std::atomic<std::shared_ptr>, so race-checking builds would report races
// inside it; there TypedValue guards its reference with a mutex instead.
#if defined(_GLIBCXX_TSAN) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#define VELTRANE_ATOMIC_REF_MUTEX 1
#endif

namespace veltrane::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool old, bool nw) { return v_.compare_exchange_strong(old, nw); }

  // "true" or "false".
  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // A JSON boolean, or null for false; anything else is an error and leaves
  // the value as it was.
  Error UnmarshalJSON(std::string_view data);

 private:
  std::atomic<bool> v_{false};
};

class Int32 {
 public:
  Int32() = default;
  explicit Int32(int32_t v) : v_(v) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  int32_t Load() const { return v_.load(); }
  void Store(int32_t v) { v_.store(v); }
  int32_t Swap(int32_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int32_t old, int32_t nw) { return v_.compare_exchange_strong(old, nw); }
  // The new value; wraps like the machine word.
  int32_t Add(int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(v_.fetch_add(delta)) + static_cast<uint32_t>(delta));
  }

 private:
  std::atomic<int32_t> v_{0};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old, int64_t nw) { return v_.compare_exchange_strong(old, nw); }
  int64_t Add(int64_t delta) {
    return static_cast<int64_t>(static_cast<uint64_t>(v_.fetch_add(delta)) + static_cast<uint64_t>(delta));
  }

  // The value in decimal.
  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  // A JSON integer that fits 64 bits, or null for 0; anything else is an
  // error and leaves the value as it was.
  Error UnmarshalJSON(std::string_view data);

 private:
  alignas(8) std::atomic<int64_t> v_{0};
};

// An enumeration whose underlying type is a signed 32-bit integer.
template <typename T>
concept Int32EnumType = std::is_enum_v<T> && std::same_as<std::underlying_type_t<T>, int32_t>;

template <Int32EnumType T>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(T v) : value_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  T Load() const { return static_cast<T>(value_.load()); }
  void Store(T v) { value_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> value_{0};
};

namespace detail {
std::string MarshalJSONText(const std::string& s);
// A JSON string, or null for the empty text.
Result<std::string> UnmarshalJSONText(std::string_view data);
}  // namespace detail

// A value of any type, or nothing until the first store. Each store
// publishes a new copy; a loaded value stays valid for as long as the loader
// holds it.
template <typename T>
class TypedValue {
 public:
  TypedValue() = default;
  // Holds v from the start, also when v is the zero value.
  explicit TypedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  // The held value, or T's zero value before the first store.
  T Load() const {
    auto p = LoadRef();
    return p ? *p : T{};
  }
  // The held value and true, or the zero value and false.
  std::pair<T, bool> LoadOk() const {
    auto p = LoadRef();
    if (!p) return {T{}, false};
    return {*p, true};
  }
  void Store(T v) { StoreRef(std::make_shared<const T>(std::move(v))); }
  // Stores v and returns what was held before (the zero value when nothing).
  T Swap(T v) {
    auto old = ExchangeRef(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Replaces the held value with nw when it equals old under T's equality;
  // nothing held counts as the zero value.
  bool CompareAndSwap(const T& old, T nw)
    requires std::equality_comparable<T>
  {
    auto fresh = std::make_shared<const T>(std::move(nw));
    auto cur = LoadRef();
    for (;;) {
      bool same = cur ? bool(*cur == old) : bool(T{} == old);
      if (!same) return false;
      // On failure cur is reloaded with what another task stored.
      if (ExchangeRefIf(cur, fresh)) return true;
    }
  }

  std::string MarshalJSON() const
    requires std::same_as<T, std::string>
  {
    return detail::MarshalJSONText(Load());
  }
  // Stores the decoded text (null stores the empty text); a decoding error
  // leaves the holder unchanged.
  Error UnmarshalJSON(std::string_view data)
    requires std::same_as<T, std::string>
  {
    auto r = detail::UnmarshalJSONText(data);
    if (!r) return r.error();
    Store(std::move(*r));
    return {};
  }

 private:
  using Ref = std::shared_ptr<const T>;
#ifdef VELTRANE_ATOMIC_REF_MUTEX
  Ref LoadRef() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void StoreRef(Ref p) { ExchangeRef(std::move(p)); }
  Ref ExchangeRef(Ref p) {
    std::lock_guard lk(mu_);
    std::swap(value_, p);
    return p;
  }
  bool ExchangeRefIf(Ref& expected, const Ref& p) {
    Ref dropped;  // released outside the lock
    std::lock_guard lk(mu_);
    if (value_ != expected) {
      expected = value_;
      return false;
    }
    dropped = std::exchange(value_, p);
    return true;
  }
  mutable std::mutex mu_;
  Ref value_;
#else
  Ref LoadRef() const { return value_.load(); }
  void StoreRef(Ref p) { value_.store(std::move(p)); }
  Ref ExchangeRef(Ref p) { return value_.exchange(std::move(p)); }
  bool ExchangeRefIf(Ref& expected, const Ref& p) { return value_.compare_exchange_weak(expected, p); }
  std::atomic<Ref> value_;
#endif
};

inline Bool NewBool(bool v) { return Bool(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }
template <Int32EnumType T>
Int32Enum<T> NewInt32Enum(T v) {
  return Int32Enum<T>(v);
}
template <typename T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace veltrane::atomic
