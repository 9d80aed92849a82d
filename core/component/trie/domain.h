// Domain-name validation shared by the domain-pattern structures.
#pragma once

#include "core/common/errors/error.h"

#include <span>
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

// A name cut for a lookup, as ValidAndSplitDomain cuts it: held in place,
// with no allocation, for ASCII names of up to 255 bytes (every name a
// lookup meets), in strings of its own for the rest.
class LookupLabels {
 public:
  // False when ValidAndSplitDomain refuses the name.
  bool Split(std::string_view domain);
  // The labels in written order, valid until the next Split.
  std::span<const std::string_view> Labels() const { return labels_; }

 private:
  char lower_[255];
  std::string_view inline_[128];
  size_t n_ = 0;
  std::vector<std::string> owned_;
  std::vector<std::string_view> views_;
  std::span<const std::string_view> labels_;
};

}  // namespace veltrane::trie
