// Domain-name validation shared by the domain-pattern structures.
#pragma once

#include "core/common/errors/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::trie {

// "invalid domain": every validation error wraps it.
extern const Error ErrInvalidDomain;

// Unicode simple lower case; a byte that is not valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);

// The domain lower-cased (Unicode simple case) and cut at every ".", in
// written order. Only structure is checked: blanks inside a label,
// underscores and non-ASCII letters pass. The first label may be empty (a
// leading dot); "+" may stand only as the whole first label and "*" only as
// a whole label.
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

}  // namespace veltrane::trie
