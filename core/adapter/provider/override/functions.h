// The built-in functions of override expressions. Plain functions get
// their arguments evaluated once on the call's input; stream functions
// evaluate their argument expressions themselves, per element or entry.
#pragma once

#include "core/adapter/provider/override/ast.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::adapter::provider::override {

enum class overrideFunction : uint8_t {
  kAll, kAny, kContains, kDowncase, kFlatten, kHas, kJoin, kKeys, kLength, kNot, kReverse,
  kSelect, kSort, kSplit, kSub, kTest, kTonumber, kTostring, kTrim, kType, kUnique, kUpcase,
};

enum class overrideStreamFunction : uint8_t {
  kAllC, kAnyC, kFilter, kFromEntries, kMap, kMapValues, kToEntries, kWithEntries,
};

std::optional<overrideFunction> LookupOverrideFunction(std::string_view name);
std::optional<overrideStreamFunction> LookupOverrideStreamFunction(std::string_view name);

// Entry lists of to_entries and from_entries: mappings {key, value}.
// toOverrideEntries gives no value for null.
Result<OptValue> toOverrideEntries(const Value& v);
Result<Value> fromOverrideEntries(const Value& v);
// The elements of a list, or a mapping's values in sorted key order.
Result<Stream> overrideCollectionValues(const Value& v);

// Replacement text of sub: $1, ${1}, $name, ${name} and $$; group holds
// the capture groups of one match (absent when a group took no part) and
// names maps group names to their numbers.
void ExpandOverrideReplacement(std::string& out, std::string_view tmpl,
                               const std::vector<std::optional<std::string_view>>& groups,
                               const std::vector<std::pair<std::string, int>>& names);

}  // namespace veltrane::adapter::provider::override
