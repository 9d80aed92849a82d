#include "core/common/utils/ranges.h"

#include "core/common/utils/utils.h"

#include <charconv>

namespace veltrane::utils {

const Error ErrIntRanges = Error::New("intRanges error");

namespace detail {
namespace {

std::string_view TrimBrackets(std::string_view s) {
  constexpr std::string_view kCut = "[ ]";
  size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kCut);
  return s.substr(b, e - b + 1);
}

// Decimal digits only: no sign, prefix or separator.
bool parseBound(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

}  // namespace

Result<RawRange> ParseRange(std::string_view text, uint64_t max) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return RawRange{0, 0};
  auto fail = [&] { return Error::Format("invalid range: {}", s); };

  std::string_view parts[2];
  size_t n = 0;
  for (size_t from = 0;;) {
    size_t dash = s.find('-', from);
    if (n == 2) return fail();
    parts[n++] = s.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  uint64_t v[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    if (!parseBound(TrimBrackets(parts[i]), max, v[i])) return fail();
  }
  if (n == 1) return RawRange{v[0], v[0]};
  if (v[0] > v[1]) std::swap(v[0], v[1]);
  return RawRange{v[0], v[1]};
}

Result<std::vector<RawRange>> ParseRangeList(std::span<const std::string> items, uint64_t max) {
  std::vector<RawRange> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (item.empty()) continue;
    auto r = ParseRange(item, max);
    if (!r) return r.error();
    out.push_back(*r);
  }
  return out;
}

Result<std::vector<std::string>> SplitRanges(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::vector<std::string> pieces;
  if (s.empty() || s == "*") return pieces;
  for (size_t from = 0;;) {
    size_t cut = s.find_first_of(",/", from);
    if (pieces.size() == kMaxRanges) {
      return Error::WithCause(
          fmt::format("{}, too many ranges to use, maximum support {} ranges", ErrIntRanges.Message(), kMaxRanges),
          ErrIntRanges);
    }
    pieces.emplace_back(s.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return pieces;
}

}  // namespace detail
}  // namespace veltrane::utils
