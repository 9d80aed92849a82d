// Small text and list operations shared across the engine.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/yaml/value.h"

#include <array>
#include <cstdint>
#include <functional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane::utils {

// s without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// Bytes per second from a bandwidth text: "100 Mbps", "10 MBps", "1Gbps",
// or a plain number of megabits per second. A text that cannot be read
// gives 0; a value beyond 64 bits gives the largest one.
uint64_t StringToBps(std::string_view s);

// A seeded 64-bit hash of s. The seed is drawn once per process, so the
// values must never be stored or sent where another run compares them.
uint64_t MapHash(std::string_view s);
// MapHash of s, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view s);

// One text per element of a sequence (numbers in decimal, booleans as true
// or false, nested sequences as "[a b]", mappings as "map[k:v]", null as
// "<nil>"), or a one-element list for a text.
Result<std::vector<std::string>> ToStringSlice(const yaml::Value& value);

// s with its code points in reverse order; an invalid byte counts as one
// U+FFFD.
std::string Reverse(std::string_view s);

// The elements for which pred holds, in order.
template <std::ranges::input_range R, typename P>
auto Filter(const R& items, P&& pred) {
  std::vector<std::ranges::range_value_t<R>> out;
  for (const auto& x : items) {
    if (std::invoke(pred, x)) out.push_back(x);
  }
  return out;
}

// fn applied to every element, in order.
template <std::ranges::input_range R, typename F>
auto Map(const R& items, F&& fn) {
  using U = std::decay_t<std::invoke_result_t<F&, const std::ranges::range_value_t<R>&>>;
  std::vector<U> out;
  if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(items));
  for (const auto& x : items) out.push_back(std::invoke(fn, x));
  return out;
}

namespace detail {
[[noreturn]] void OperationFailed();
}  // namespace detail

// v, or the end of the program with "operation failed" when ok is false.
// Only for the engine's own start-up lookups that cannot fail.
template <typename T>
T MustOK(T v, bool ok) {
  if (!ok) detail::OperationFailed();
  return v;
}

// The same memory seen as bytes or as text, without copying.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace veltrane::utils
