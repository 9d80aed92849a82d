#include "core/adapter/provider/override/functions.h"

#include "core/common/structure/number.h"
#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <map>
#include <unordered_set>

namespace veltrane::adapter::provider::override {
namespace {

using yaml::Kind;
using yaml::Mapping;
using yaml::Sequence;
using F = overrideFunction;
using SF = overrideStreamFunction;

struct FunctionInfo {
  std::string_view name;
  F fn;
  std::array<int, 2> counts;  // allowed argument counts; -1 unused
};

constexpr FunctionInfo kFunctions[] = {
    {"all", F::kAll, {0, -1}},           {"any", F::kAny, {0, -1}},           {"contains", F::kContains, {1, -1}},
    {"downcase", F::kDowncase, {0, -1}}, {"flatten", F::kFlatten, {0, 1}},    {"has", F::kHas, {1, -1}},
    {"join", F::kJoin, {1, -1}},         {"keys", F::kKeys, {0, -1}},         {"length", F::kLength, {0, -1}},
    {"not", F::kNot, {0, -1}},           {"reverse", F::kReverse, {0, -1}},   {"select", F::kSelect, {1, -1}},
    {"sort", F::kSort, {0, -1}},         {"split", F::kSplit, {1, -1}},       {"sub", F::kSub, {2, -1}},
    {"test", F::kTest, {1, 2}},          {"tonumber", F::kTonumber, {0, -1}}, {"tostring", F::kTostring, {0, -1}},
    {"trim", F::kTrim, {0, -1}},         {"type", F::kType, {0, -1}},         {"unique", F::kUnique, {0, -1}},
    {"upcase", F::kUpcase, {0, -1}},
};

constexpr std::pair<std::string_view, SF> kStreamFunctions[] = {
    {"all_c", SF::kAllC},         {"any_c", SF::kAnyC},           {"filter", SF::kFilter},
    {"from_entries", SF::kFromEntries}, {"map", SF::kMap},      {"map_values", SF::kMapValues},
    {"to_entries", SF::kToEntries}, {"with_entries", SF::kWithEntries},
};

const FunctionInfo& InfoOf(F fn) {
  for (const FunctionInfo& s : kFunctions) {
    if (s.fn == fn) return s;
  }
  return kFunctions[0];
}

bool IsString(const OptValue& v) { return v && v->kind() == Kind::kString; }

Error MustBeString(std::string_view name, int pos) {
  return Error::Format("{} argument {} must be a string", name, pos);
}

Error NeedsString(std::string_view name) { return Error::Format("{} requires string input", name); }

// Every character through f; invalid UTF-8 becomes U+FFFD.
template <typename Fn>
std::string MapRunes(std::string_view s, Fn f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    textfmt::Rune r = textfmt::DecodeRune(s, i);
    textfmt::AppendRune(out, r.ok ? static_cast<char32_t>(f(static_cast<UChar32>(r.r))) : textfmt::kRuneError);
    i += r.n;
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    textfmt::Rune r = textfmt::DecodeRune(s, i);
    if (!r.ok || !u_isUWhiteSpace(static_cast<UChar32>(r.r))) {
      if (begin == s.size()) begin = i;
      end = i + r.n;
    }
    i += r.n;
  }
  if (begin >= end) return "";
  return std::string(s.substr(begin, end - begin));
}

Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) return Error::Format("invalid regular expression: {}", re->error());
  return re;
}

// Go-style replace-all: non-overlapping matches left to right; an empty
// match right after a match is not replaced.
std::string ReplaceAll(const RE2& re, std::string_view s, std::string_view tmpl) {
  int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  std::vector<std::pair<std::string, int>> names(re.NamedCapturingGroups().begin(), re.NamedCapturingGroups().end());
  std::vector<std::optional<std::string_view>> found(m.size());
  std::string out;
  re2::StringPiece text(s.data(), s.size());
  size_t search = 0, last = 0;
  while (search <= s.size()) {
    if (!re.Match(text, search, s.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) break;
    size_t a0 = static_cast<size_t>(m[0].data() - s.data());
    size_t a1 = a0 + m[0].size();
    out.append(s.substr(last, a0 - last));
    if (a1 > last || a0 == 0) {
      for (size_t i = 0; i < m.size(); ++i) {
        found[i] = m[i].data() == nullptr ? std::nullopt
                                          : std::optional<std::string_view>(std::string_view(m[i].data(), m[i].size()));
      }
      ExpandOverrideReplacement(out, tmpl, found, names);
    }
    last = a1;
    size_t width = search < s.size() ? textfmt::DecodeRune(s, search).n : 0;
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  out.append(s.substr(last));
  return out;
}

Result<Value> ToNumber(const Value& v) {
  if (overrideNumber(v).is_number) return v;
  if (v.kind() != Kind::kString) return Error::New("tonumber requires string or number input");
  const std::string& s = v.AsString();
  auto fail = [&] { return Error::Format("cannot convert {} to number", textfmt::Quote(s)); };
  auto prefix = [&](char a, char b) { return s.size() >= 2 && s[0] == '0' && (s[1] == a || s[1] == b); };
  if (prefix('b', 'B')) return fail();
  std::optional<int64_t> i;
  if (prefix('x', 'X')) {
    i = ParseOverrideInt(std::string_view(s).substr(2), 16);
  } else if (prefix('o', 'o')) {
    i = ParseOverrideInt(std::string_view(s).substr(2), 8);
  } else {
    i = ParseOverrideInt(s, 10);
  }
  if (i) return Value(*i);
  // Floats: decimal or hexadecimal notation, Inf and Infinity with an
  // optional sign, NaN without one; underscores only after a base prefix.
  std::string_view body = s;
  bool sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (sign) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (!hex && body.find('_') != std::string_view::npos) return fail();
  if (sign && body.size() == 3 && (body[0] | 0x20) == 'n' && (body[1] | 0x20) == 'a' && (body[2] | 0x20) == 'n') {
    return fail();
  }
  auto f = structure::ParseFloat(s, 64);
  if (!f) return fail();
  return Value(*f);
}

// A stable merge sort that stays in bounds whatever the comparator says
// (NaN compares equal to every number).
void MergeSort(Sequence& v) {
  if (v.size() < 2) return;
  Sequence right(std::make_move_iterator(v.begin() + static_cast<ptrdiff_t>(v.size() / 2)),
                 std::make_move_iterator(v.end()));
  v.resize(v.size() / 2);
  Sequence left = std::move(v);
  MergeSort(left);
  MergeSort(right);
  v.clear();
  v.reserve(left.size() + right.size());
  size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    auto c = compareOverrideSortValues(right[j], left[i]);
    if (c.ok() && *c < 0) {
      v.push_back(std::move(right[j++]));
    } else {
      v.push_back(std::move(left[i++]));
    }
  }
  while (i < left.size()) v.push_back(std::move(left[i++]));
  while (j < right.size()) v.push_back(std::move(right[j++]));
}

Result<Value> Sort(const Sequence& list) {
  // Two lists or mappings always meet in some comparison: they sort next
  // to each other at the end.
  size_t composite = 0;
  for (const Value& e : list) composite += e.IsSequence() || e.IsMapping();
  if (composite >= 2) return Error::New("sort only supports scalar array values in override-expr");
  Sequence out = list;
  MergeSort(out);
  return Value(std::move(out));
}

Result<Value> Contains(const Value& a, const OptValue& b) {
  switch (a.kind()) {
    case Kind::kMapping:
      if (!b || !b->IsMapping()) return Error::Format("{} cannot check contained in !!map", overrideType(b));
      return Value(overrideContains(a, *b));
    case Kind::kSequence:
      if (!b || !b->IsSequence()) return Error::Format("{} cannot check contained in !!seq", overrideType(b));
      return Value(overrideContains(a, *b));
    case Kind::kString:
      if (!IsString(b)) return MustBeString("contains", 1);
      return Value(a.AsString().find(b->AsString()) != std::string::npos);
    default:
      if (!b || b->IsSequence() || b->IsMapping()) {
        return Error::Format("{} cannot check contained in {}", overrideType(b), overrideType(a));
      }
      return Value(overrideType(a) == overrideType(*b) && overrideEqual(a, *b));
  }
}

// has on a list: an integer index, counted from the end when negative.
Value HasIndex(const Value& in, const Value& key) {
  // An unsigned index lies beyond any list.
  if (!in.IsSequence() || key.kind() != Kind::kInt) return Value(false);
  int64_t i = key.AsInt();
  int64_t n = static_cast<int64_t>(in.AsSequence().size());
  if (i < 0) i += n;
  return Value(i >= 0 && i < n);
}

Result<Value> CallPlain(const overrideFunctionExpr& call, const Value& in, const std::vector<OptValue>& args) {
  const std::string& name = call.name;
  auto only_arrays = [&] { return Error::Format("{} only supports arrays, got {}", name, overrideType(in)); };
  switch (call.fn) {
    case F::kAll:
    case F::kAny: {
      if (!in.IsSequence()) return only_arrays();
      const Sequence& l = in.AsSequence();
      if (call.fn == F::kAll) return Value(std::all_of(l.begin(), l.end(), overrideTruthy));
      return Value(std::any_of(l.begin(), l.end(), overrideTruthy));
    }
    case F::kContains: return Contains(in, args[0]);
    case F::kDowncase:
      if (in.kind() != Kind::kString) return NeedsString(name);
      return Value(MapRunes(in.AsString(), u_tolower));
    case F::kUpcase:
      if (in.kind() != Kind::kString) return NeedsString(name);
      return Value(MapRunes(in.AsString(), u_toupper));
    case F::kTrim:
      if (in.kind() != Kind::kString) return NeedsString(name);
      return Value(TrimSpace(in.AsString()));
    case F::kFlatten: {
      if (!in.IsSequence()) return Error::Format("flatten only supports arrays, got {}", overrideType(in));
      int64_t depth = -1;
      if (!args.empty()) {
        overrideNumeric n = args[0] ? overrideNumber(*args[0]) : overrideNumeric{};
        if (!n.is_number || !n.is_int || n.value < 0) return Error::New("flatten depth must be a non-negative integer");
        depth = SaturatingInt64(n.value);
      }
      return flattenOverrideArray(in.AsSequence(), depth);
    }
    case F::kHas:
      if (in.IsMapping()) {
        if (!IsString(args[0])) return MustBeString(name, 1);
        return Value(in.AsMapping().Contains(args[0]->AsString()));
      }
      if (!args[0]) return Value(false);
      return HasIndex(in, *args[0]);
    case F::kJoin: {
      if (!in.IsSequence()) return Error::New("join requires array input");
      if (!IsString(args[0])) return MustBeString(name, 1);
      std::string out;
      bool first = true;
      for (const Value& e : in.AsSequence()) {
        if (!first) out += args[0]->AsString();
        first = false;
        out += overrideDefaultText(e);
      }
      return Value(std::move(out));
    }
    case F::kKeys:
      if (in.IsMapping()) {
        Sequence out;
        for (size_t i : overrideSortedKeys(in.AsMapping())) out.emplace_back(in.AsMapping().at(i).first);
        return Value(std::move(out));
      }
      if (in.IsSequence()) {
        Sequence out;
        for (size_t i = 0; i < in.AsSequence().size(); ++i) out.emplace_back(i);
        return Value(std::move(out));
      }
      return Error::Format("{} cannot be used with {}", name, overrideType(in));
    case F::kLength:
      switch (in.kind()) {
        case Kind::kNull: return Value(0);
        case Kind::kMapping: return Value(in.AsMapping().size());
        case Kind::kSequence: return Value(in.AsSequence().size());
        case Kind::kString: return Value(in.AsString().size());
        case Kind::kBool:
        case Kind::kInt:
        case Kind::kUint:
        case Kind::kFloat: return Value(overrideDefaultText(in).size());
        case Kind::kTagged: break;  // no tag survives the engine's reading (yaml::Mode::kConfig)
      }
      return Error::Format("length cannot be used with {}", overrideType(in));
    case F::kNot: return Value(!overrideTruthy(in));
    case F::kReverse: {
      if (!in.IsSequence()) return Error::Format("reverse only supports arrays, got {}", overrideType(in));
      Sequence out(in.AsSequence().rbegin(), in.AsSequence().rend());
      return Value(std::move(out));
    }
    case F::kSelect: break;  // answered by the caller: it may give no result
    case F::kSort:
      if (!in.IsSequence()) {
        return Error::Format("sort only supports arrays in override-expr, got {}", overrideType(in));
      }
      return Sort(in.AsSequence());
    case F::kSplit: break;  // answered by the caller: null gives no result
    case F::kSub: {
      if (in.kind() != Kind::kString) return NeedsString(name);
      if (!IsString(args[0])) return MustBeString(name, 1);
      auto re = Compile(args[0]->AsString());
      if (!re) return re.error();
      if (!IsString(args[1])) return MustBeString(name, 2);
      return Value(ReplaceAll(**re, in.AsString(), args[1]->AsString()));
    }
    case F::kTest: {
      if (args.size() == 2) {
        if (!IsString(args[1])) return MustBeString(name, 2);
        const std::string& opts = args[1]->AsString();
        if (opts.find_first_not_of('g') != std::string::npos) {
          return Error::Format("unsupported test options {}", textfmt::Quote(opts));
        }
      }
      if (in.kind() != Kind::kString) return NeedsString(name);
      if (!IsString(args[0])) return MustBeString(name, 1);
      auto re = Compile(args[0]->AsString());
      if (!re) return re.error();
      return Value(RE2::PartialMatch(re2::StringPiece(in.AsString().data(), in.AsString().size()), **re));
    }
    case F::kTonumber: return ToNumber(in);
    case F::kTostring: {
      if (in.kind() == Kind::kString) return in;
      std::string s = overrideYAMLText(in);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return Value(std::move(s));
    }
    case F::kType: return Value(overrideType(in));
    case F::kUnique: {
      if (!in.IsSequence()) return Error::Format("unique only supports arrays, got {}", overrideType(in));
      std::unordered_set<std::string> seen;
      Sequence out;
      for (const Value& e : in.AsSequence()) {
        if (seen.insert(overrideUniqueKey(e)).second) out.push_back(e);
      }
      return Value(std::move(out));
    }
  }
  return Error::Format("unsupported function {}", textfmt::Quote(name));
}

Error Wrong(std::string_view what, std::string_view name, const Value& in) {
  return Error::Format("{} {}, got {}", name, what, overrideType(in));
}

}  // namespace

std::optional<overrideFunction> LookupOverrideFunction(std::string_view name) {
  for (const FunctionInfo& s : kFunctions) {
    if (s.name == name) return s.fn;
  }
  return std::nullopt;
}

std::optional<overrideStreamFunction> LookupOverrideStreamFunction(std::string_view name) {
  for (const auto& [n, fn] : kStreamFunctions) {
    if (n == name) return fn;
  }
  return std::nullopt;
}

void ExpandOverrideReplacement(std::string& out, std::string_view tmpl,
                               const std::vector<std::optional<std::string_view>>& groups,
                               const std::vector<std::pair<std::string, int>>& names) {
  auto insert = [&](int i) {
    if (i >= 0 && static_cast<size_t>(i) < groups.size() && groups[static_cast<size_t>(i)]) {
      out += *groups[static_cast<size_t>(i)];
    }
  };
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    out += tmpl.substr(0, d);
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // The name: the longest run of letters, digits and '_', in braces or not.
    std::string_view s = tmpl;
    bool brace = !s.empty() && s[0] == '{';
    if (brace) s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size()) {
      textfmt::Rune r = textfmt::DecodeRune(s, n);
      UChar32 c = static_cast<UChar32>(r.r);
      if (!r.ok || !(u_isalpha(c) || u_isdigit(c) || c == '_')) break;
      n += r.n;
    }
    if (n == 0 || (brace && (n >= s.size() || s[n] != '}'))) {
      out += '$';  // malformed: the dollar sign stays as text
      continue;
    }
    std::string_view name = s.substr(0, n);
    tmpl = s.substr(brace ? n + 1 : n);
    int num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100'000'000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      insert(num);
      continue;
    }
    for (const auto& [gname, gi] : names) {
      if (gname == name) {
        insert(gi);
        break;
      }
    }
  }
  out += tmpl;
}

Result<Stream> overrideCollectionValues(const Value& v) {
  if (v.IsSequence()) return v.AsSequence();
  if (v.IsMapping()) {
    Stream out;
    for (size_t i : overrideSortedKeys(v.AsMapping())) out.push_back(v.AsMapping().at(i).second);
    return out;
  }
  return Error::Format("expected array or mapping, got {}", overrideType(v));
}

Result<OptValue> toOverrideEntries(const Value& v) {
  auto entry = [](Value k, const Value& val) {
    Mapping e;
    e.Set("key", std::move(k));
    e.Set("value", val);
    return Value(std::move(e));
  };
  if (v.IsNull()) return OptValue(overrideNoMatch);
  Sequence out;
  if (v.IsMapping()) {
    const Mapping& m = v.AsMapping();
    for (size_t i : overrideSortedKeys(m)) out.push_back(entry(Value(m.at(i).first), m.at(i).second));
  } else if (v.IsSequence()) {
    const Sequence& l = v.AsSequence();
    for (size_t i = 0; i < l.size(); ++i) out.push_back(entry(Value(i), l[i]));
  } else {
    return Error::Format("{} has no keys", overrideType(v));
  }
  return OptValue(Value(std::move(out)));
}

Result<Value> fromOverrideEntries(const Value& v) {
  if (!v.IsSequence()) return Error::New("from_entries only supports arrays");
  Mapping out;
  const Sequence& l = v.AsSequence();
  for (size_t p = 0; p < l.size(); ++p) {
    if (!l[p].IsMapping()) return Error::Format("entry {} must be a mapping", p);
    const Value* k = l[p].Find("key");
    if (k == nullptr) return Error::Format("entry {} has no key", p);
    const Value* val = l[p].Find("value");
    if (val == nullptr) return Error::Format("entry {} has no value", p);
    if (k->kind() != Kind::kString) return Error::Format("entry {} key must be a string in override-expr", p);
    out.Set(k->AsString(), *val);
  }
  return Value(std::move(out));
}

Result<OptValue> overrideFunctionExpr::eval(const Value& input) const {
  std::vector<OptValue> vals;
  vals.reserve(args.size());
  for (const auto& a : args) {
    auto r = evalOverrideSingle(*a, input);
    if (!r) return r.error();
    vals.push_back(std::move(*r));
  }
  const FunctionInfo& info = InfoOf(fn);
  if (info.name != name) return Error::Format("unsupported function {}", textfmt::Quote(name));
  int n = static_cast<int>(vals.size());
  if (n != info.counts[0] && n != info.counts[1]) {
    std::vector<std::string> allowed;
    for (int c : info.counts) {
      if (c >= 0) allowed.push_back(std::to_string(c));
    }
    return Error::Format("{} expects {} arguments, got {}", name, textfmt::ListV(allowed), n);
  }
  if (fn == F::kSelect) {
    if (vals[0] && overrideTruthy(*vals[0])) return OptValue(input);
    return OptValue(overrideNoMatch);
  }
  if (fn == F::kSplit) {
    if (input.IsNull()) return OptValue(overrideNoMatch);
    if (input.kind() != Kind::kString) return Error::New("split requires string input");
    if (!IsString(vals[0])) return MustBeString(name, 1);
    if (input.AsString().empty()) return OptValue(Value(Sequence{Value("")}));
    return OptValue(SplitOverrideText(input.AsString(), vals[0]->AsString()));
  }
  auto r = CallPlain(*this, input, vals);
  if (!r) return r.error();
  return OptValue(std::move(*r));
}

Result<Stream> overrideStreamFunctionExpr::evalAll(const Value& input) const {
  auto one = [](Value v) { return Stream{std::move(v)}; };
  switch (fn) {
    case SF::kMap:
    case SF::kFilter: {
      if (args.empty()) return Error::Format("{} expects an expression", name);
      auto values = overrideCollectionValues(input);
      if (!values) return Error::Wrap(name, values.error());
      Sequence out;
      if (fn == SF::kMap) {
        for (const auto& a : args) {
          auto r = a->evalAllInputs(*values);
          if (!r) return r.error();
          for (Value& v : *r) out.push_back(std::move(v));
        }
        return one(Value(std::move(out)));
      }
      for (Value& v : *values) {
        auto r = evalOverrideExpressionList(args, v);
        if (!r) return r.error();
        if (std::any_of(r->begin(), r->end(), overrideTruthy)) out.push_back(std::move(v));
      }
      return one(Value(std::move(out)));
    }
    case SF::kAllC:
    case SF::kAnyC: {
      if (args.empty()) return Error::Format("{} expects a condition", name);
      if (!input.IsSequence()) return Wrong("only supports arrays", name, input);
      const bool want = fn == SF::kAnyC;  // the first result that decides
      for (const Value& e : input.AsSequence()) {
        auto r = evalOverrideExpressionList(args, e);
        if (!r) return r.error();
        if (!r->empty() && overrideTruthy(r->front()) == want) return one(Value(want));
      }
      return one(Value(!want));
    }
    case SF::kMapValues: {
      if (args.empty()) return Error::New("map_values expects an expression");
      if (!input.IsMapping() && !input.IsSequence()) {
        return Error::Format("map_values only supports arrays and mappings, got {}", overrideType(input));
      }
      Value out = input;
      auto step = [&](Value& v) -> Error {
        auto r = evalOverrideExpressionList(args, v);
        if (!r) return r.error();
        if (!r->empty()) v = std::move(r->front());
        return {};
      };
      if (out.IsMapping()) {
        Mapping& m = out.AsMapping();
        for (size_t i = 0; i < m.size(); ++i) {
          if (Error err = step(*m.Find(m.at(i).first))) return err;
        }
      } else {
        for (Value& v : out.AsSequence()) {
          if (Error err = step(v)) return err;
        }
      }
      return one(std::move(out));
    }
    case SF::kToEntries: {
      if (!args.empty()) return Error::New("to_entries expects no arguments");
      auto r = toOverrideEntries(input);
      if (!r) return r.error();
      if (!r->has_value()) return Stream{};
      return one(std::move(**r));
    }
    case SF::kFromEntries: {
      if (!args.empty()) return Error::New("from_entries expects no arguments");
      auto r = fromOverrideEntries(input);
      if (!r) return r.error();
      return one(std::move(*r));
    }
    case SF::kWithEntries: {
      if (args.empty()) return Error::New("with_entries expects an expression");
      if (!input.IsMapping()) {
        return Error::Format("with_entries only supports mappings, got {}", overrideType(input));
      }
      auto entries = toOverrideEntries(input);
      if (!entries) return entries.error();
      Sequence results;
      for (const Value& e : (*entries)->AsSequence()) {
        auto r = evalOverrideExpressionList(args, e);
        if (!r) return r.error();
        for (Value& v : *r) results.push_back(std::move(v));
      }
      auto m = fromOverrideEntries(Value(std::move(results)));
      if (!m) return m.error();
      return one(std::move(*m));
    }
  }
  return Error::Format("unsupported stream function {}", textfmt::Quote(name));
}

}  // namespace veltrane::adapter::provider::override
