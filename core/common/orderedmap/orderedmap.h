// A hash map that remembers the order its keys were first set in, read from
// and written to YAML and JSON in that order. The DNS policy mappings are
// matched in the order they are written, so they are read into one.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"

#include <fmt/format.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane::orderedmap {

// A key the map does not hold, by its text: "missing key: %v".
struct KeyNotFoundError {
  std::string MissingKey;
  Error ToError() const { return Error::Format("missing key: {}", MissingKey); }
};

namespace detail {

// The tokens of a JSON text one at a time, and whole values where the
// reader wants one. Between tokens it skips blanks, ':' and ','.
class JSONReader {
 public:
  enum class Kind { kDelim, kString, kNumber, kBool, kNull };
  struct Token {
    Kind kind = Kind::kNull;
    char delim = 0;    // kDelim
    std::string text;  // kString: the text; kNumber: the number as written
  };

  explicit JSONReader(std::string_view data) : data_(data) {}
  Result<Token> Next();
  // The next byte is '}' or ']', or there is none.
  bool AtEnd();
  // One whole value, as the configuration tree holds it.
  Result<yaml::Value> Value();
  // "delimiter", "number", "boolean", "null" or "string".
  static std::string_view Name(Kind k);

 private:
  void Skip();
  std::string_view data_;
  size_t at_ = 0;
};

// The JSON text of a value, with <, > and & escaped for HTML and a line
// feed after it.
Result<std::string> EncodeJSON(const yaml::Value& v);

template <typename T>
concept TextKey = requires(T& k, const T& ck, std::string_view s) {
  { k.UnmarshalText(s) } -> std::same_as<Error>;
  { ck.MarshalText() } -> std::convertible_to<std::string>;
};

template <typename K>
std::string TypeName() {
  return structure::TypeOf<K>().name;
}

// A value of the map as the configuration tree holds it.
template <typename T>
Result<yaml::Value> ToTree(const T& v) {
  if constexpr (std::is_same_v<T, yaml::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return yaml::Value(v);
  } else if constexpr (requires { typename T::value_type; v.begin(); v.end(); }) {
    yaml::Sequence seq;
    for (const auto& e : v) {
      auto one = ToTree(e);
      if (!one) return one.error();
      seq.push_back(std::move(*one));
    }
    return yaml::Value(std::move(seq));
  } else {
    static_assert(sizeof(T) == 0, "no tree form for this value type");
  }
}

template <typename T>
Error FromTree(const yaml::Value& node, T& out) {
  structure::Decoder d({.TagKey = "yaml", .WeakTyping = false});
  return d.Decode(node, &out);
}

}  // namespace detail

template <typename K, typename V>
class OrderedMap {
 public:
  struct Pair {
    K Key;
    V Value;
  };
  using const_iterator = typename std::list<Pair>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) : initialised_(o.initialised_), list_(o.list_) { Reindex(); }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      initialised_ = o.initialised_;
      list_ = o.list_;
      Reindex();
    }
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // Replaces the value of a present key in its place and returns the
  // previous one; a new key goes last and returns nothing.
  std::optional<V> Set(K key, V value) {
    initialised_ = true;
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      return std::exchange(it->second->Value, std::move(value));
    }
    list_.push_back(Pair{key, std::move(value)});
    pairs_.emplace(std::move(key), std::prev(list_.end()));
    return std::nullopt;
  }
  // The value of key, or null.
  const V* Get(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &it->second->Value;
  }
  // The value of key, or KeyNotFoundError's error.
  Result<V> At(const K& key) const {
    if (const V* v = Get(key)) return *v;
    return KeyNotFoundError{KeyText(key)}.ToError();
  }
  size_t Len() const { return list_.size(); }
  // False until something was set or read into it: such a map writes as
  // null.
  bool Initialised() const { return initialised_; }
  // Oldest first.
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  // The pairs of a mapping in document order, added to those present. A key
  // written twice keeps its first place and its last value.
  Error UnmarshalYAML(const yaml::Value& node) {
    if (!node.IsMapping()) {
      return Error::Format("pipeline must contain YAML mapping, has {}", yaml::KindName(node.kind()));
    }
    initialised_ = true;
    structure::Decoder keys({.TagKey = "yaml", .WeakTyping = true});
    for (const auto& [keyText, valueNode] : node.AsMapping()) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = keyText;
      } else if (Error err = keys.Decode(yaml::Value(keyText), &key)) {
        return err;
      }
      V value{};
      if (Error err = detail::FromTree(valueNode, value)) return err;
      Set(std::move(key), std::move(value));
    }
    return {};
  }

  // A mapping in list order; null for a map never initialised.
  Result<yaml::Value> MarshalYAML() const {
    if (!initialised_) return yaml::Value();
    yaml::Mapping m;
    for (const Pair& p : list_) {
      auto value = detail::ToTree(p.Value);
      if (!value) return value.error();
      m.Set(KeyText(p.Key), std::move(*value));
    }
    return yaml::Value(std::move(m));
  }

  // The pairs of a JSON object, added to those present; a present key is
  // decoded on top of its current value.
  Error UnmarshalJSON(std::string_view data) {
    initialised_ = true;
    detail::JSONReader in(data);
    auto open = in.Next();
    if (!open) return open.error();
    if (open->kind != detail::JSONReader::Kind::kDelim || open->delim != '{') {
      return Error::New("expect JSON object open with '{'");
    }
    for (;;) {
      if (in.AtEnd()) {
        auto close = in.Next();
        if (!close || close->kind != detail::JSONReader::Kind::kDelim || close->delim != '}') {
          return Error::New("expect JSON object close with '}'");
        }
        return {};
      }
      auto keyToken = in.Next();
      if (!keyToken) return keyToken.error();
      if (keyToken->kind != detail::JSONReader::Kind::kString) {
        return Error::Format("key must be a string, got {}\n", detail::JSONReader::Name(keyToken->kind));
      }
      auto key = KeyFromJSON(keyToken->text);
      if (!key) return key.error();
      auto node = in.Value();
      if (!node) return node.error();
      const V* present = Get(*key);
      V value = present != nullptr ? *present : V{};
      if (Error err = detail::FromTree(*node, value)) return err;
      Set(std::move(*key), std::move(value));
    }
  }

  // "{" key ":" value "," ... "}" in list order, keys and values each
  // followed by a line feed; "null" for a map never initialised.
  Result<std::string> MarshalJSON() const {
    if (!initialised_) return std::string("null");
    std::string out = "{";
    bool first = true;
    for (const Pair& p : list_) {
      if (!first) out += ',';
      first = false;
      auto key = KeyToJSON(p.Key);
      if (!key) return key.error();
      out += *key;
      out += ':';
      auto tree = detail::ToTree(p.Value);
      if (!tree) return tree.error();
      auto value = detail::EncodeJSON(*tree);
      if (!value) return value.error();
      out += *value;
    }
    out += '}';
    return out;
  }

 private:
  void Reindex() {
    pairs_.clear();
    for (auto it = list_.begin(); it != list_.end(); ++it) pairs_.emplace(it->Key, it);
  }

  // The text of a key as a YAML mapping holds it.
  static std::string KeyText(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      return k;
    } else if constexpr (std::is_same_v<K, bool>) {
      return k ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<K>) {
      return fmt::format("{}", k);
    } else if constexpr (detail::TextKey<K>) {
      return std::string(k.MarshalText());
    } else {
      static_assert(sizeof(K) == 0, "a key must be text, a number, a boolean or have a text form");
    }
  }

  static Result<K> KeyFromJSON(const std::string& text) {
    if constexpr (std::is_same_v<K, std::string>) {
      return text;
    } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
      K k{};
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), k);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return Error::Format("key {} is not a number of type {}", text, detail::TypeName<K>());
      }
      return k;
    } else if constexpr (detail::TextKey<K>) {
      K k{};
      if (Error err = k.UnmarshalText(text)) return err;
      return k;
    } else {
      return Error::Format("unsupported key type: {}", detail::TypeName<K>());
    }
  }

  static Result<std::string> KeyToJSON(const K& k) {
    if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
      return fmt::format("\"{}\"", k);
    } else if constexpr (std::is_same_v<K, std::string> || detail::TextKey<K>) {
      return detail::EncodeJSON(yaml::Value(KeyText(k)));
    } else {
      return Error::Format("unsupported key type: {}", detail::TypeName<K>());
    }
  }

  bool initialised_ = false;
  std::list<Pair> list_;
  std::unordered_map<K, typename std::list<Pair>::iterator> pairs_;
};

}  // namespace veltrane::orderedmap
