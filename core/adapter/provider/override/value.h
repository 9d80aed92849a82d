// The values of the override expression language and the operations they
// share: type names, truthiness, text forms, arithmetic, the binary
// operators, the two equalities, ordering, containment and merging.
// Values are the configuration tree's own (yaml::Value); copying a value
// copies its lists and mappings.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/yaml/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::provider::override {

using Value = yaml::Value;
// One result, or none: an expression without a result yields
// overrideNoMatch, which is never stored into a record.
using OptValue = std::optional<Value>;
inline constexpr std::nullopt_t overrideNoMatch = std::nullopt;
// The results of an expression in order; never holds the no-result marker.
using Stream = std::vector<Value>;

// Records come from remote subscriptions: what one record can make an
// expression build is bounded.
inline constexpr int64_t kMaxStringMultiplier = 10'000'000;
inline constexpr size_t kMaxRepeatedStringBytes = size_t{16} << 20;
// A list grown by an assignment through an index past its end.
inline constexpr int64_t kMaxExtendedListLength = 1'000'000;

enum class overrideOp : uint8_t { kOr, kAnd, kAlt, kEq, kNe, kLt, kLe, kGt, kGe, kAdd, kSub, kMul, kDiv, kMod };
std::string_view OpText(overrideOp op);
std::optional<overrideOp> OpFromText(std::string_view text);

// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map"; the
// no-result marker is "!!nomatch".
std::string_view overrideType(const Value& v);
std::string_view overrideType(const OptValue& v);

// Null and false are false, everything else true.
bool overrideTruthy(const Value& v);

struct overrideNumeric {
  bool is_int = false;     // the integer kinds, whatever the value
  bool is_number = false;
  double value = 0;
};
overrideNumeric overrideNumber(const Value& v);

// A float's default text: shortest digits that read back, exponent form
// below 1e-4 and from 1e6 ("1e+06"), "+Inf", "-Inf", "NaN".
std::string overrideFloatText(double d);
// Default text of a boolean, number or string; empty for null, lists and
// mappings, which have none.
std::string overrideDefaultText(const Value& v);
// The YAML text of v: block style, mapping keys sorted.
std::string overrideYAMLText(const Value& v);
// Positions of m's entries in ascending byte-wise key order.
std::vector<size_t> overrideSortedKeys(const yaml::Mapping& m);

// Arithmetic on two numbers; op is one of + - * / %.
Result<Value> evaluateOverrideNumbers(overrideOp op, const Value& l, const Value& r);
Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& l, const Value& r);
// One binary operator on two values (not "//": that is a stream rule).
Result<Value> evaluateOverrideBinary(overrideOp op, const Value& l, const Value& r);
Result<Value> evaluateOverrideBinary(std::string_view op, const Value& l, const Value& r);

// -1, 0 or 1 for two numbers or two strings.
Result<int> compareOverrideValues(const Value& l, const Value& r);
// The order of sort: null, booleans, numbers, strings, then the rest.
Result<int> compareOverrideSortValues(const Value& l, const Value& r);

// Strict: 1 and 1.0 differ, lists and mappings compare deeply.
bool overrideEqual(const Value& a, const Value& b);
// The equality of == and !=: scalars only, numbers by kind and value,
// other pairs by default text.
bool overrideLooseEqual(const Value& a, const Value& b);
bool overrideContains(const Value& a, const Value& b);
// The key under which unique removes duplicates.
std::string overrideUniqueKey(const Value& v);

// depth < 0 flattens without limit.
Value flattenOverrideArray(const yaml::Sequence& list, int64_t depth);
Value mergeOverrideMaps(const yaml::Mapping& left, const yaml::Mapping& right);

// Pieces of s between occurrences of sep; an empty sep splits s into its
// UTF-8 characters (an invalid byte is a piece of its own).
Value SplitOverrideText(std::string_view s, std::string_view sep);

// A signed 64-bit integer in base 2 to 36: an optional sign, then digits
// only; none when the text is malformed or out of range.
std::optional<int64_t> ParseOverrideInt(std::string_view s, unsigned base);

// A float converted to an integer saturates at the int64 range; NaN is 0.
int64_t SaturatingInt64(double d);

}  // namespace veltrane::adapter::provider::override
