// Glob matching with "*" (any run of bytes, none included) and "?" (exactly
// one byte). Patterns know nothing of labels or path separators: "*" runs
// across dots and slashes. Bytes compare exactly; callers fold case first.
#pragma once

#include <string_view>

namespace veltrane::wildcard {

// Whether name matches pattern. An empty pattern matches only the empty name.
bool Match(std::string_view pattern, std::string_view name);

// The general case of Match: one pass with a single remembered star, no
// recursion and no allocation, at most quadratic in the lengths.
bool matchByString(std::string_view pattern, std::string_view name);

}  // namespace veltrane::wildcard
