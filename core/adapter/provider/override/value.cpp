#include "core/adapter/provider/override/value.h"

#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace veltrane::adapter::provider::override {
namespace {

using yaml::Kind;
using yaml::Mapping;
using yaml::Sequence;

bool IsNumber(const Value& v) { return v.kind() == Kind::kInt || v.kind() == Kind::kUint || v.kind() == Kind::kFloat; }

bool IsScalar(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kString: return true;
    default: return false;
  }
}

Error ArithmeticError(overrideOp op, const Value& l, const Value& r) {
  return Error::Format("operator {} cannot be used with {} and {}", OpText(op), overrideType(l), overrideType(r));
}

// The sorted copy the YAML text is written from.
Value SortedCopy(const Value& v) {
  if (v.IsSequence()) {
    Sequence out;
    out.reserve(v.AsSequence().size());
    for (const Value& e : v.AsSequence()) out.push_back(SortedCopy(e));
    return out;
  }
  if (v.IsMapping()) {
    const Mapping& m = v.AsMapping();
    Mapping out;
    for (size_t i : overrideSortedKeys(m)) out.Set(m.at(i).first, SortedCopy(m.at(i).second));
    return out;
  }
  return v;
}

Result<Value> Repeat(const std::string& s, const Value& count) {
  overrideNumeric n = overrideNumber(count);
  if (!n.is_number || !n.is_int || n.value < 0) return Error::New("string multiplier must be a non-negative integer");
  if (n.value > static_cast<double>(kMaxStringMultiplier)) {
    return Error::New("string multiplier cannot exceed 10 million");
  }
  size_t k = static_cast<size_t>(n.value);
  if (k != 0 && s.size() > kMaxRepeatedStringBytes / k) {
    return Error::Format("string multiplier result cannot exceed {} bytes", kMaxRepeatedStringBytes);
  }
  std::string out;
  out.reserve(s.size() * k);
  for (size_t i = 0; i < k; ++i) out += s;
  return Value(std::move(out));
}

Result<Value> Compare(overrideOp op, const Value& l, const Value& r) {
  if (!IsScalar(l) || !IsScalar(r)) {
    return Error::Format("cannot compare {} and {}", overrideType(l), overrideType(r));
  }
  if (l.IsNull() && r.IsNull()) return Value(op == overrideOp::kLe || op == overrideOp::kGe);
  if (l.IsNull() || r.IsNull()) return Value(false);
  auto c = compareOverrideValues(l, r);
  if (!c) return c.error();
  switch (op) {
    case overrideOp::kLt: return Value(*c < 0);
    case overrideOp::kLe: return Value(*c <= 0);
    case overrideOp::kGt: return Value(*c > 0);
    default: return Value(*c >= 0);
  }
}

int SortRank(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return 0;
    case Kind::kBool: return 1;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return 2;
    case Kind::kString: return 3;
    default: return 4;
  }
}

bool EqualOrContained(const Value& a, const Value& b) { return overrideEqual(a, b) || overrideContains(a, b); }

}  // namespace

std::string_view OpText(overrideOp op) {
  switch (op) {
    case overrideOp::kOr: return "or";
    case overrideOp::kAnd: return "and";
    case overrideOp::kAlt: return "//";
    case overrideOp::kEq: return "==";
    case overrideOp::kNe: return "!=";
    case overrideOp::kLt: return "<";
    case overrideOp::kLe: return "<=";
    case overrideOp::kGt: return ">";
    case overrideOp::kGe: return ">=";
    case overrideOp::kAdd: return "+";
    case overrideOp::kSub: return "-";
    case overrideOp::kMul: return "*";
    case overrideOp::kDiv: return "/";
    case overrideOp::kMod: return "%";
  }
  return "?";
}

std::optional<overrideOp> OpFromText(std::string_view text) {
  for (uint8_t i = 0; i <= static_cast<uint8_t>(overrideOp::kMod); ++i) {
    auto op = static_cast<overrideOp>(i);
    if (OpText(op) == text) return op;
  }
  return std::nullopt;
}

std::string_view overrideType(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt:
    case Kind::kUint: return "!!int";
    case Kind::kFloat: return "!!float";
    case Kind::kString: return "!!str";
    case Kind::kSequence: return "!!seq";
    case Kind::kMapping: return "!!map";
    case Kind::kTagged: break;  // no tag survives the engine's reading (yaml::Mode::kConfig)
  }
  return "!!unknown";
}

std::string_view overrideType(const OptValue& v) { return v ? overrideType(*v) : "!!nomatch"; }

bool overrideTruthy(const Value& v) { return !(v.IsNull() || (v.kind() == Kind::kBool && !v.AsBool())); }

overrideNumeric overrideNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return {true, true, static_cast<double>(v.AsInt())};
    case Kind::kUint: return {true, true, static_cast<double>(v.AsUint())};
    case Kind::kFloat: return {false, true, v.AsFloat()};
    default: return {};
  }
}

int64_t SaturatingInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<int64_t> ParseOverrideInt(std::string_view s, unsigned base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (limit - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return static_cast<int64_t>(neg ? ~n + 1 : n);
}

std::string overrideFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    size_t whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  }
  return out;
}

std::string overrideDefaultText(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kUint: return std::to_string(v.AsUint());
    case Kind::kFloat: return overrideFloatText(v.AsFloat());
    case Kind::kString: return v.AsString();
    default: return "";
  }
}

std::string overrideYAMLText(const Value& v) {
  if (v.IsNull()) return "null\n";
  return yaml::Write(SortedCopy(v));
}

std::vector<size_t> overrideSortedKeys(const Mapping& m) {
  std::vector<size_t> idx(m.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return m.at(a).first < m.at(b).first; });
  return idx;
}

Result<Value> evaluateOverrideNumbers(overrideOp op, const Value& l, const Value& r) {
  overrideNumeric a = overrideNumber(l), b = overrideNumber(r);
  if (!a.is_number || !b.is_number) return ArithmeticError(op, l, r);
  bool ints = a.is_int && b.is_int;
  // Integers wrap like two's complement machines do; unsigned arithmetic
  // keeps that free of undefined behaviour.
  uint64_t x = static_cast<uint64_t>(SaturatingInt64(a.value));
  uint64_t y = static_cast<uint64_t>(SaturatingInt64(b.value));
  switch (op) {
    case overrideOp::kAdd:
      if (ints) return Value(static_cast<int64_t>(x + y));
      return Value(a.value + b.value);
    case overrideOp::kSub:
      if (ints) return Value(static_cast<int64_t>(x - y));
      return Value(a.value - b.value);
    case overrideOp::kMul:
      if (ints) return Value(static_cast<int64_t>(x * y));
      return Value(a.value * b.value);
    case overrideOp::kDiv: return Value(a.value / b.value);
    case overrideOp::kMod: {
      if (!ints) return Value(std::fmod(a.value, b.value));
      int64_t li = static_cast<int64_t>(x), ri = static_cast<int64_t>(y);
      if (ri == 0) return Error::New("cannot modulo by zero");
      if (ri == -1) return Value(int64_t{0});
      return Value(li % ri);
    }
    default: return Error::Format("unsupported numeric operator {}", textfmt::Quote(OpText(op)));
  }
}

Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& l, const Value& r) {
  auto o = OpFromText(op);
  if (!o || (*o != overrideOp::kAdd && *o != overrideOp::kSub && *o != overrideOp::kMul && *o != overrideOp::kDiv &&
             *o != overrideOp::kMod)) {
    overrideNumeric a = overrideNumber(l), b = overrideNumber(r);
    if (!a.is_number || !b.is_number) {
      return Error::Format("operator {} cannot be used with {} and {}", op, overrideType(l), overrideType(r));
    }
    return Error::Format("unsupported numeric operator {}", textfmt::Quote(op));
  }
  return evaluateOverrideNumbers(*o, l, r);
}

Result<Value> evaluateOverrideBinary(overrideOp op, const Value& l, const Value& r) {
  switch (op) {
    case overrideOp::kAdd:
      if (l.IsNull()) return r;
      if (l.kind() == Kind::kString) {
        if (r.IsNull()) return l;
        if (r.IsSequence() || r.IsMapping()) return Error::Format("cannot add string and {}", overrideType(r));
        return Value(l.AsString() + overrideDefaultText(r));
      }
      if (l.IsSequence()) {
        Sequence out = l.AsSequence();
        if (r.IsSequence()) {
          out.insert(out.end(), r.AsSequence().begin(), r.AsSequence().end());
        } else if (!r.IsNull()) {
          out.push_back(r);
        }
        return Value(std::move(out));
      }
      if (l.IsMapping()) {
        if (!r.IsMapping()) return Error::Format("cannot add mapping and {}", overrideType(r));
        Mapping out = l.AsMapping();
        for (const auto& [k, v] : r.AsMapping()) out.Set(k, v);
        return Value(std::move(out));
      }
      if ((l.kind() == Kind::kBool || IsNumber(l)) && r.kind() == Kind::kString) {
        return Value(overrideDefaultText(l) + r.AsString());
      }
      return evaluateOverrideNumbers(op, l, r);
    case overrideOp::kSub:
      if (l.IsNull()) return r;
      if (l.IsSequence()) {
        if (!r.IsSequence()) return Error::Format("{} cannot be subtracted from !!seq", overrideType(r));
        Sequence out;
        for (const Value& e : l.AsSequence()) {
          bool drop = std::any_of(r.AsSequence().begin(), r.AsSequence().end(),
                                  [&](const Value& x) { return overrideEqual(e, x); });
          if (!drop) out.push_back(e);
        }
        return Value(std::move(out));
      }
      return evaluateOverrideNumbers(op, l, r);
    case overrideOp::kMul:
      if (r.IsNull()) return l;
      if (l.IsNull() && (r.IsSequence() || r.IsMapping())) return r;
      if (l.IsMapping()) {
        if (!r.IsMapping()) return Error::Format("cannot multiply mapping and {}", overrideType(r));
        return mergeOverrideMaps(l.AsMapping(), r.AsMapping());
      }
      if (l.IsSequence() && r.IsSequence()) return r;
      if (l.kind() == Kind::kString) return Repeat(l.AsString(), r);
      if (r.kind() == Kind::kString) return Repeat(r.AsString(), l);
      return evaluateOverrideNumbers(op, l, r);
    case overrideOp::kDiv:
      if (l.kind() == Kind::kString) {
        if (r.kind() != Kind::kString) {
          return Error::Format("operator / cannot be used with !!str and {}", overrideType(r));
        }
        if (l.AsString().empty()) return Value(Sequence{});
        return SplitOverrideText(l.AsString(), r.AsString());
      }
      return evaluateOverrideNumbers(op, l, r);
    case overrideOp::kMod: return evaluateOverrideNumbers(op, l, r);
    case overrideOp::kLt:
    case overrideOp::kLe:
    case overrideOp::kGt:
    case overrideOp::kGe: return Compare(op, l, r);
    case overrideOp::kEq: return Value(overrideLooseEqual(l, r));
    case overrideOp::kNe: return Value(!overrideLooseEqual(l, r));
    case overrideOp::kAnd: return Value(overrideTruthy(l) && overrideTruthy(r));
    case overrideOp::kOr: return Value(overrideTruthy(l) || overrideTruthy(r));
    case overrideOp::kAlt: break;
  }
  return Error::Format("unsupported operator {}", textfmt::Quote(OpText(op)));
}

Result<Value> evaluateOverrideBinary(std::string_view op, const Value& l, const Value& r) {
  auto o = OpFromText(op);
  if (!o || *o == overrideOp::kAlt) return Error::Format("unsupported operator {}", textfmt::Quote(op));
  return evaluateOverrideBinary(*o, l, r);
}

Result<int> compareOverrideValues(const Value& l, const Value& r) {
  if (IsNumber(l)) {
    if (!IsNumber(r)) return Error::Format("cannot compare number and {}", overrideType(r));
    double a = overrideNumber(l).value, b = overrideNumber(r).value;
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;  // NaN included
  }
  if (l.kind() == Kind::kString && r.kind() == Kind::kString) {
    int c = l.AsString().compare(r.AsString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return Error::Format("cannot compare {} and {}", overrideType(l), overrideType(r));
}

Result<int> compareOverrideSortValues(const Value& l, const Value& r) {
  int a = SortRank(l), b = SortRank(r);
  if (a != b) return a < b ? -1 : 1;
  switch (a) {
    case 0: return 0;
    case 1: return l.AsBool() == r.AsBool() ? 0 : (l.AsBool() ? 1 : -1);
    case 2:
    case 3: return compareOverrideValues(l, r);
    default: return Error::New("sort only supports scalar array values in override-expr");
  }
}

bool overrideEqual(const Value& a, const Value& b) {
  if (IsNumber(a)) {
    if (!IsNumber(b)) return false;
    overrideNumeric x = overrideNumber(a), y = overrideNumber(b);
    return x.is_int == y.is_int && x.value == y.value;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kSequence: {
      const Sequence &x = a.AsSequence(), &y = b.AsSequence();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!overrideEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMapping: {
      const Mapping &x = a.AsMapping(), &y = b.AsMapping();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = y.Find(k);
        if (w == nullptr || !overrideEqual(v, *w)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool overrideLooseEqual(const Value& a, const Value& b) {
  if (!IsScalar(a) || !IsScalar(b)) return false;
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (IsNumber(a) && IsNumber(b)) {
    overrideNumeric x = overrideNumber(a), y = overrideNumber(b);
    return x.is_int == y.is_int && x.value == y.value;
  }
  return overrideDefaultText(a) == overrideDefaultText(b);
}

bool overrideContains(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::kMapping: {
      if (!b.IsMapping()) return false;
      for (const auto& [k, bv] : b.AsMapping()) {
        const Value* av = a.AsMapping().Find(k);
        if (av == nullptr || !EqualOrContained(*av, bv)) return false;
      }
      return true;
    }
    case Kind::kSequence: {
      const Sequence& items = a.AsSequence();
      auto some = [&](const Value& x) {
        return std::any_of(items.begin(), items.end(), [&](const Value& e) { return EqualOrContained(e, x); });
      };
      if (!b.IsSequence()) return some(b);
      return std::all_of(b.AsSequence().begin(), b.AsSequence().end(), some);
    }
    case Kind::kString:
      return b.kind() == Kind::kString && a.AsString().find(b.AsString()) != std::string::npos;
    default: return false;
  }
}

std::string overrideUniqueKey(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsSequence() || v.IsMapping()) return overrideYAMLText(v);
  return overrideDefaultText(v);
}

Value flattenOverrideArray(const Sequence& list, int64_t depth) {
  Sequence out;
  struct Walk {
    Sequence& out;
    void operator()(const Sequence& l, int64_t d) {
      for (const Value& e : l) {
        if (e.IsSequence() && d != 0) {
          (*this)(e.AsSequence(), d > 0 ? d - 1 : d);
        } else {
          out.push_back(e);
        }
      }
    }
  };
  Walk{out}(list, depth);
  return out;
}

Value mergeOverrideMaps(const Mapping& left, const Mapping& right) {
  Mapping out = left;
  for (const auto& [k, rv] : right) {
    Value* cur = out.Find(k);
    if (cur != nullptr && cur->IsMapping() && rv.IsMapping()) {
      *cur = mergeOverrideMaps(cur->AsMapping(), rv.AsMapping());
    } else {
      out.Set(k, rv);
    }
  }
  return out;
}

Value SplitOverrideText(std::string_view s, std::string_view sep) {
  Sequence out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = textfmt::DecodeRune(s, i).n;
      out.emplace_back(std::string(s.substr(i, n)));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(std::string(s.substr(start, at - start)));
    start = at + sep.size();
  }
  out.emplace_back(std::string(s.substr(start)));
  return out;
}

}  // namespace veltrane::adapter::provider::override
