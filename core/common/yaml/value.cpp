#include "core/common/yaml/value.h"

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
  }
  return "unknown";
}

Mapping::Mapping(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

size_t Mapping::IndexOf(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? npos : it->second;
}

const Value* Mapping::Find(std::string_view key) const {
  size_t i = IndexOf(key);
  return i == npos ? nullptr : &entries_[i].second;
}

Value* Mapping::Find(std::string_view key) {
  size_t i = IndexOf(key);
  return i == npos ? nullptr : &entries_[i].second;
}

bool Mapping::Insert(std::string key, Value v) {
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (!inserted) return false;
  entries_.emplace_back(std::move(key), std::move(v));
  return true;
}

void Mapping::Set(std::string key, Value v) {
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted) {
    entries_.emplace_back(std::move(key), std::move(v));
  } else {
    entries_[it->second].second = std::move(v);
  }
}

bool operator==(const Mapping& a, const Mapping& b) { return a.entries_ == b.entries_; }

const Value* Value::Find(std::string_view key) const {
  if (!IsMapping()) return nullptr;
  return AsMapping().Find(key);
}

}  // namespace veltrane::yaml
