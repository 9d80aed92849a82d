#include "core/component/wildcard/wildcard.h"

#include <cstddef>

namespace veltrane::wildcard {

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  return matchByString(pattern, name);
}

bool matchByString(std::string_view pattern, std::string_view name) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0;
  size_t n = 0;
  size_t star = kNone;
  size_t mark = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star = p++;
        mark = n;
        continue;
      }
      if (c == '?' || c == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (star == kNone) return false;
    // Let the last star take one more byte and retry from there.
    n = ++mark;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace veltrane::wildcard
