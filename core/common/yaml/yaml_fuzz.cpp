// Arbitrary text into the tree, read both ways: parsing may fail but must
// stay inside its budgets, and whatever it reads must write and read back
// unchanged (under Mode::kRoundTrip, tags and typed keys included, and
// writing must not fail).
#include "core/common/yaml/value.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool IsNonCharacter(uint32_t cp) { return (cp & 0xfffe) == 0xfffe || (cp >= 0xfdd0 && cp <= 0xfdef); }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || IsNonCharacter(cp)) return false;
    i += n;
  }
  return true;
}

// Values the writer cannot give back: texts that are not UTF-8, or hold
// Unicode noncharacters, are written with U+FFFD in their place.
bool Unwritable(const veltrane::yaml::Value& v) {
  using veltrane::yaml::Kind;
  switch (v.kind()) {
    case Kind::kString: return !ValidUtf8(v.AsString());
    case Kind::kSequence:
      for (const auto& e : v.AsSequence()) {
        if (Unwritable(e)) return true;
      }
      return false;
    case Kind::kMapping:
      for (const auto& e : v.AsMapping()) {
        if (!ValidUtf8(e.first) || (e.first.Node() != nullptr && Unwritable(*e.first.Node())) || Unwritable(e.second)) {
          return true;
        }
      }
      return false;
    case Kind::kTagged: return !ValidUtf8(v.AsTagged().tag) || Unwritable(v.AsTagged().value);
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  veltrane::yaml::ParseOptions opts;
  opts.max_alias_nodes = 100000;
  opts.max_alias_bytes = 1 << 20;
  auto r = veltrane::yaml::Parse(input, opts);
  if (r.ok() && !Unwritable(*r)) {
    std::string text = veltrane::yaml::Write(*r);
    auto back = veltrane::yaml::Parse(text);
    if (!back.ok() || !(*back == *r)) {
      std::fprintf(stderr, "round trip failed:\n%s\n%s\n", text.c_str(),
                   back.ok() ? "values differ" : back.error().Message().c_str());
      std::abort();
    }
  }

  veltrane::yaml::ParseOptions round;
  round.mode = veltrane::yaml::Mode::kRoundTrip;
  round.max_alias_nodes = 10'000;
  round.max_alias_bytes = 1u << 20;
  auto first = veltrane::yaml::Parse(input, round);
  if (!first.ok()) return 0;
  auto written = veltrane::yaml::TryWrite(*first);
  if (!written.ok()) std::abort();
  if (Unwritable(*first)) return 0;
  // Read again within the default budgets: the written tree holds its aliases' copies.
  veltrane::yaml::ParseOptions again;
  again.mode = veltrane::yaml::Mode::kRoundTrip;
  auto second = veltrane::yaml::Parse(*written, again);
  if (!second.ok() || !(*second == *first)) {
    std::fprintf(stderr, "round trip (kRoundTrip) failed:\n%s\n%s\n", written->c_str(),
                 second.ok() ? "values differ" : second.error().Message().c_str());
    std::abort();
  }
  return 0;
}
