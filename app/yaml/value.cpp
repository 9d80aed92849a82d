#include "app/yaml/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale.h>
#include <stdlib.h>

namespace tamrix::yaml {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Uint: return "uint";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Text: return "text";
    case Kind::List: return "list";
    case Kind::Mapping: return "mapping";
    case Kind::Tagged: return "tagged";
  }
  return "value";
}

Value::Value(int64_t v) {
  if (v >= 0) {
    v_ = static_cast<uint64_t>(v);
  } else {
    v_ = v;
  }
}

Value Value::MakeTagged(std::string tag, Value inner) {
  Value v;
  v.v_ = TagBox{std::make_unique<Tagged>(Tagged{std::move(tag), std::move(inner)})};
  return v;
}

Value::Value(const Value& o) {
  if (const auto* b = std::get_if<TagBox>(&o.v_)) {
    v_ = TagBox{std::make_unique<Tagged>(*b->p)};
  } else {
    // Copy every other alternative as it is.
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (!std::is_same_v<T, TagBox>) v_ = x;
        },
        o.v_);
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() = default;

const Tagged& Value::AsTagged() const { return *std::get<TagBox>(v_).p; }
Tagged& Value::AsTagged() { return *std::get<TagBox>(v_).p; }

std::optional<int64_t> Value::ToI64() const {
  if (const auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;
}

const Value& Value::Untagged() const {
  const Value* v = this;
  while (v->IsTagged()) v = &v->AsTagged().value;
  return *v;
}

Value& Value::Untagged() {
  Value* v = this;
  while (v->IsTagged()) v = &v->AsTagged().value;
  return *v;
}

const Value* Value::Find(std::string_view key) const {
  const Value& u = Untagged();
  return u.IsMapping() ? u.AsMapping().Find(key) : nullptr;
}

Value* Value::Find(std::string_view key) {
  Value& u = Untagged();
  return u.IsMapping() ? u.AsMapping().Find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.AsBool() == b.AsBool();
    case Kind::Uint: return a.AsUint() == b.AsUint();
    case Kind::Int: return a.AsInt() == b.AsInt();
    case Kind::Float:
      return a.AsFloat() == b.AsFloat() || (std::isnan(a.AsFloat()) && std::isnan(b.AsFloat()));
    case Kind::Text: return a.AsText() == b.AsText();
    case Kind::List: return a.AsList() == b.AsList();
    case Kind::Mapping: return a.AsMapping() == b.AsMapping();
    case Kind::Tagged: return a.AsTagged().tag == b.AsTagged().tag && a.AsTagged().value == b.AsTagged().value;
  }
  return false;
}

bool operator==(const Mapping& a, const Mapping& b) { return a.entries_ == b.entries_; }

const Value* Mapping::Find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (const std::string* t = k.Text(); t != nullptr && *t == key) return &v;
  }
  return nullptr;
}

Value* Mapping::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Mapping*>(this)->Find(key));
}

const Value* Mapping::FindKey(const Value& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Mapping::FindKey(const Value& key) { return const_cast<Value*>(static_cast<const Mapping*>(this)->FindKey(key)); }

Value& Mapping::InsertKey(Value key, Value v) {
  if (Value* present = FindKey(key)) {
    *present = std::move(v);
    return *present;
  }
  entries_.emplace_back(std::move(key), std::move(v));
  return entries_.back().second;
}

Value& Mapping::Insert(std::string_view key, Value v) { return InsertKey(Value(key), std::move(v)); }

bool Mapping::Remove(std::string_view key) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (const std::string* t = entries_[i].first.Text(); t != nullptr && *t == key) {
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      return true;
    }
  }
  return false;
}

void Mapping::AppendUnchecked(Value key, Value v) { entries_.emplace_back(std::move(key), std::move(v)); }

Mapping& GetOrInitMapping(Mapping& m, std::string_view key) {
  Value* v = m.Find(key);
  if (v == nullptr || !v->IsMapping()) v = &m.Insert(key, Value(Mapping{}));
  return v->AsMapping();
}

namespace {

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllOf(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

// [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional [eE][-+]?[0-9]+.
bool IsCoreFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && IsDec(s[i])) ++i, ++int_digits;
  bool dot = i < n && s[i] == '.';
  if (dot) {
    ++i;
    while (i < n && IsDec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

double ReadFloat(std::string_view s) {
  // The C locale whatever the process has set, so '.' is the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string buf(s);
  return strtod_l(buf.c_str(), nullptr, c_locale);
}

}  // namespace

Value ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());

  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value(neg ? -inf : inf);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    int base = s[1] == 'o' ? 8 : 16;
    std::string_view digits = s.substr(2);
    if (AllOf(digits, base == 8 ? IsOct : IsHex)) {
      uint64_t u = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Value(u);
      return Value(std::string(s));  // too wide for 64 bits
    }
  }
  if (AllOf(body, IsDec)) {
    if (neg) {
      int64_t i = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), i);
      if (r.ec == std::errc()) return Value(i);
    } else {
      uint64_t u = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), u);
      if (r.ec == std::errc()) return Value(u);
    }
    return Value(ReadFloat(s));  // beyond 64 bits: the core schema's float form still matches
  }
  if (IsCoreFloat(body)) return Value(ReadFloat(s));
  return Value(std::string(s));
}

}  // namespace tamrix::yaml
