#include "core/common/utils/utils.h"

#include "core/common/maphash/maphash.h"
#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace veltrane::utils {
namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The blanks of the bandwidth pattern (\s): no vertical tab.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads "<digits><blanks><unit?><B|b>ps" whole; 0 for anything else.
uint64_t ReadBandwidth(std::string_view s) {
  using uint128 = unsigned __int128;
  // Past 2^80 the result saturates for every unit, and the product stays
  // inside 128 bits.
  constexpr uint128 kCap = uint128{1} << 80;
  size_t i = 0;
  uint128 n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = std::min(kCap, n * 10 + static_cast<unsigned>(s[i] - '0'));
    ++i;
  }
  if (i == 0) return 0;
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  uint128 mult = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': mult = 1000; ++i; break;
      case 'M': mult = 1000000; ++i; break;
      case 'G': mult = 1000000000; ++i; break;
      case 'T': mult = 1000000000000; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  uint128 v = n * mult;
  if (bits) v >>= 3;
  constexpr uint128 kMax = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::min(v, kMax));
}

// A signed decimal integer filling the whole text, as a plain number.
bool ReadInteger(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Drawn once per process, never zero.
maphash::Seed ProcessSeed() {
  static const maphash::Seed seed = maphash::MakeSeed();
  return seed;
}

std::string TextOf(const yaml::Value& value) {
  switch (value.kind()) {
    case yaml::Kind::kNull: return "<nil>";
    case yaml::Kind::kBool: return value.AsBool() ? "true" : "false";
    case yaml::Kind::kInt: return fmt::format("{}", value.AsInt());
    case yaml::Kind::kUint: return fmt::format("{}", value.AsUint());
    case yaml::Kind::kFloat: return fmt::format("{}", value.AsFloat());
    case yaml::Kind::kString: return value.AsString();
    case yaml::Kind::kSequence: {
      std::vector<std::string> items;
      for (const auto& x : value.AsSequence()) items.push_back(TextOf(x));
      return textfmt::ListV(items);
    }
    case yaml::Kind::kMapping: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.AsMapping()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + TextOf(v);
      }
      return out + "]";
    }
    case yaml::Kind::kTagged: break;  // no tag survives the engine's reading (yaml::Mode::kConfig)
  }
  return {};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  if (ReadInteger(s, n)) {
    // A plain number means megabits per second; a negative one reads as 0.
    return ReadBandwidth(fmt::format("{} Mbps", n));
  }
  return ReadBandwidth(s);
}

uint64_t MapHash(std::string_view s) { return maphash::HashBytes(ProcessSeed(), s.data(), s.size()); }

std::array<uint8_t, 8> GlobalID(std::string_view s) {
  uint64_t h = MapHash(s);
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

Result<std::vector<std::string>> ToStringSlice(const yaml::Value& value) {
  if (value.IsSequence()) {
    std::vector<std::string> out;
    out.reserve(value.AsSequence().size());
    for (const auto& x : value.AsSequence()) out.push_back(TextOf(x));
    return out;
  }
  if (value.kind() == yaml::Kind::kString) return std::vector<std::string>{value.AsString()};
  return Error::New("value format error, must be string or array");
}

std::string Reverse(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n, ok] = textfmt::DecodeRune(s, i);
    runes.push_back(r);
    i += n;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) textfmt::AppendRune(out, *it);
  return out;
}

namespace detail {

void OperationFailed() {
  std::fputs("operation failed\n", stderr);
  std::abort();
}

}  // namespace detail
}  // namespace veltrane::utils
