#include "core/common/yaml/value.h"

#include <cmath>

namespace veltrane::yaml {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kSequence: return "sequence";
    case Kind::kMapping: return "mapping";
    case Kind::kTagged: return "tagged";
  }
  return "unknown";
}

// Key

Key::Key(std::string text) : std::string(std::move(text)) {}

Key Key::Of(Value node) {
  if (const std::string* s = node.IfString()) return Key(*s);
  Key k;
  k.node_ = std::make_unique<Value>(std::move(node));
  return k;
}

Key::Key(const Key& o) : std::string(o), node_(o.node_ ? std::make_unique<Value>(*o.node_) : nullptr) {}
Key::Key(Key&& o) noexcept = default;
Key& Key::operator=(const Key& o) {
  if (this != &o) *this = Key(o);
  return *this;
}
Key& Key::operator=(Key&& o) noexcept = default;
Key::~Key() = default;

const std::string* Key::UntaggedText() const {
  if (IsText()) return this;
  return node_->Untagged().IfString();
}

Value Key::ToValue() const { return IsText() ? Value(static_cast<const std::string&>(*this)) : *node_; }

bool SameKey(const Key& a, const Key& b) {
  if (a.IsText() != b.IsText()) return false;
  if (a.IsText()) return static_cast<const std::string&>(a) == static_cast<const std::string&>(b);
  return *a.node_ == *b.node_;
}

// Mapping

Mapping::Mapping(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

void Mapping::Index(size_t i) {
  if (items_[i].first.IsText()) index_.try_emplace(items_[i].first, i);
}

size_t Mapping::IndexOf(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? npos : it->second;
}

const Value* Mapping::Find(std::string_view key) const {
  size_t i = IndexOf(key);
  return i == npos ? nullptr : &items_[i].second;
}

Value* Mapping::Find(std::string_view key) {
  size_t i = IndexOf(key);
  return i == npos ? nullptr : &items_[i].second;
}

const Value* Mapping::FindKey(const Key& key) const {
  if (key.IsText()) return Find(key);
  for (const auto& [k, v] : items_) {
    if (SameKey(k, key)) return &v;
  }
  return nullptr;
}

Value* Mapping::FindKey(const Key& key) { return const_cast<Value*>(static_cast<const Mapping*>(this)->FindKey(key)); }

bool Mapping::Insert(std::string key, Value v) {
  if (Contains(key)) return false;
  Append(Key(std::move(key)), std::move(v));
  return true;
}

Value& Mapping::Set(std::string key, Value v) { return SetKey(Key(std::move(key)), std::move(v)); }

Value& Mapping::SetKey(Key key, Value v) {
  if (Value* present = FindKey(key)) {
    *present = std::move(v);
    return *present;
  }
  Append(std::move(key), std::move(v));
  return items_.back().second;
}

void Mapping::Append(Key key, Value v) {
  items_.emplace_back(std::move(key), std::move(v));
  Index(items_.size() - 1);
}

bool Mapping::Remove(std::string_view key) {
  size_t i = IndexOf(key);
  if (i == npos) return false;
  if (i + 1 != items_.size()) items_[i] = std::move(items_.back());
  items_.pop_back();
  // Positions moved, and a repeated key may now be the first of its text.
  index_.clear();
  for (size_t j = 0; j < items_.size(); ++j) Index(j);
  return true;
}

bool operator==(const Mapping& a, const Mapping& b) {
  if (a.items_.size() != b.items_.size()) return false;
  for (size_t i = 0; i < a.items_.size(); ++i) {
    if (!SameKey(a.items_[i].first, b.items_[i].first) || !(a.items_[i].second == b.items_[i].second)) return false;
  }
  return true;
}

Mapping& GetOrInitMapping(Mapping& m, std::string_view key) {
  Value* v = m.Find(key);
  if (v == nullptr || !v->IsMapping()) v = &m.Set(std::string(key), Value(Mapping{}));
  return v->AsMapping();
}

// Value

Value::TagBox::TagBox(const TagBox& o) : p(std::make_unique<Tagged>(*o.p)) {}
Value::TagBox& Value::TagBox::operator=(const TagBox& o) {
  if (this != &o) p = std::make_unique<Tagged>(*o.p);
  return *this;
}
Value::TagBox::~TagBox() = default;

Value Value::MakeTagged(std::string tag, Value inner) {
  Value v;
  v.v_ = TagBox(std::make_unique<Tagged>(Tagged{std::move(tag), std::move(inner)}));
  return v;
}

const Tagged& Value::AsTagged() const { return *std::get<TagBox>(v_).p; }
Tagged& Value::AsTagged() { return *std::get<TagBox>(v_).p; }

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
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kUint: return a.AsUint() == b.AsUint();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat() || (std::isnan(a.AsFloat()) && std::isnan(b.AsFloat()));
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kSequence: return a.AsSequence() == b.AsSequence();
    case Kind::kMapping: return a.AsMapping() == b.AsMapping();
    case Kind::kTagged: return a.AsTagged().tag == b.AsTagged().tag && a.AsTagged().value == b.AsTagged().value;
  }
  return false;
}

}  // namespace veltrane::yaml
