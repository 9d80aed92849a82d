// Lists of unsigned value ranges in their text form ("80/443/8000-9000"),
// as port, status-code, DSCP and user-id rules write them.
#pragma once

#include "core/common/errors/error.h"

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::utils {

template <typename T>
concept RangeValue = std::same_as<T, uint8_t> || std::same_as<T, uint16_t> || std::same_as<T, uint32_t> ||
                     std::same_as<T, uint64_t>;

template <RangeValue T>
struct Range {
  T start{};
  T end{};

  bool Contains(T v) const { return start <= v && v <= end; }
  // "80" for a single value, else "8000-9000".
  std::string String() const {
    if (start == end) return fmt::format("{}", static_cast<uint64_t>(start));
    return fmt::format("{}-{}", static_cast<uint64_t>(start), static_cast<uint64_t>(end));
  }
  friend bool operator==(const Range&, const Range&) = default;
};

// A range from its two ends in either order.
template <RangeValue T>
Range<T> NewRange(T start, T end) {
  if (start > end) std::swap(start, end);
  return Range<T>{start, end};
}

// An ordered list of ranges; the empty list admits every value.
template <RangeValue T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> items) : items_(std::move(items)) {}

  const std::vector<utils::Range<T>>& Items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  bool Check(T v) const {
    if (items_.empty()) return true;
    for (const auto& r : items_) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Calls visit(value) for every value of every range, in list order and
  // ascending within a range, until it returns false.
  template <typename F>
  void Range(F&& visit) const {
    for (const auto& r : items_) {
      // Stepping with the end test after the call keeps a range that ends at
      // T's maximum from wrapping around.
      for (T v = r.start;; ++v) {
        if (!visit(v)) return;
        if (v == r.end) break;
      }
    }
  }

  // "*" for the empty list, else the ranges joined with "/".
  std::string String() const {
    if (items_.empty()) return "*";
    std::string out;
    for (const auto& r : items_) {
      if (!out.empty()) out += '/';
      out += r.String();
    }
    return out;
  }

  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> items_;
};

// "intRanges error": the cause of a list with too many pieces.
extern const Error ErrIntRanges;
// Pieces a range text may have.
inline constexpr size_t kMaxRanges = 28;

namespace detail {
struct RawRange {
  uint64_t start;
  uint64_t end;
};
// The single-range reader: a value or "a-b", refusing values above max.
Result<RawRange> ParseRange(std::string_view text, uint64_t max);
Result<std::vector<RawRange>> ParseRangeList(std::span<const std::string> items, uint64_t max);
// Splits a range text into its pieces; empty or "*" gives none.
Result<std::vector<std::string>> SplitRanges(std::string_view text);

template <RangeValue T>
IntRanges<T> ToRanges(const std::vector<RawRange>& raw) {
  std::vector<Range<T>> out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(Range<T>{static_cast<T>(r.start), static_cast<T>(r.end)});
  return IntRanges<T>(std::move(out));
}
}  // namespace detail

// Reads "80,443/8000-9000": at most 28 pieces split at "," or "/"; empty
// pieces count towards the limit but add nothing. Empty or "*" gives the
// empty list. A value that does not fit T is refused, never cut.
template <RangeValue T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto pieces = detail::SplitRanges(text);
  if (!pieces) return pieces.error();
  auto raw = detail::ParseRangeList(*pieces, std::numeric_limits<T>::max());
  if (!raw) return raw.error();
  return detail::ToRanges<T>(*raw);
}

// Reads each non-empty item as one range, keeping their order.
template <RangeValue T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> items) {
  auto raw = detail::ParseRangeList(items, std::numeric_limits<T>::max());
  if (!raw) return raw.error();
  return detail::ToRanges<T>(*raw);
}

// Reads the whole text as one range.
template <RangeValue T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  auto r = detail::ParseRange(text, std::numeric_limits<T>::max());
  if (!r) return r.error();
  return Range<T>{static_cast<T>(r->start), static_cast<T>(r->end)};
}

}  // namespace veltrane::utils
