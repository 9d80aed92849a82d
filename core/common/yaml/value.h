// The one YAML value tree of both programs: the engine's configuration and
// every YAML text the application reads or writes (subscription texts, the
// composed "subscribe.yaml", rule-set files). Plain scalars are typed by
// the YAML 1.2 core schema: null, booleans, integers or floats by their
// form (pinned by tests/vectors/yaml_plain_scalars.txt); quoted scalars
// always stay text. Mappings keep the order their keys were written in.
//
// How a text is read is ParseOptions' choice: the engine reads its
// configuration (Mode::kConfig: keys as the texts written, foreign tags
// passed over); the application reads a tree it writes back as it was
// (Mode::kRoundTrip: keys typed like values, tags kept as Tagged values).
#pragma once

#include "core/common/errors/error.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace veltrane::yaml {

// In the order of Value's alternatives. Int holds every integer that fits
// int64, Uint only the ones beyond it.
enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kSequence, kMapping, kTagged };

// "null", "bool", "int", "uint", "float", "string", "sequence", "mapping", "tagged".
std::string_view KindName(Kind k);

class Value;
using Sequence = std::vector<Value>;
struct Tagged;

// A mapping key. A text key is its text, which lookups by text match; a
// node key is any other scalar (a number, a boolean, null, or a tagged
// scalar), as Mode::kRoundTrip reads keys and SetKey stores them: its text
// is empty and no lookup by text finds it. To code that reads text keys a
// key is simply its std::string.
class Key : public std::string {
 public:
  Key() = default;
  explicit Key(std::string text);
  // The key standing for node: a text key for an untagged string, else a
  // node key. node must be a scalar (tags looked through).
  static Key Of(Value node);

  Key(const Key& o);
  Key(Key&& o) noexcept;
  Key& operator=(const Key& o);
  Key& operator=(Key&& o) noexcept;
  ~Key();

  bool IsText() const { return node_ == nullptr; }
  // The node of a node key; nullptr for a text key.
  const Value* Node() const { return node_.get(); }
  // The key's text with tags looked through: a text key's own, a tagged
  // text's; nullptr for other nodes.
  const std::string* UntaggedText() const;
  // The key as a value: its text, or a copy of its node.
  Value ToValue() const;

  // Text keys by text, node keys by node (Value's equality).
  friend bool SameKey(const Key& a, const Key& b);

 private:
  std::unique_ptr<Value> node_;
};

// Keys in insertion order, with a hash index of the text keys for lookups.
// Keys are unique unless a reader kept repeated ones
// (ParseOptions::keep_repeated_keys): lookups then find the first.
class Mapping {
 public:
  // What a mapping is built from: a text key and its value.
  using Entry = std::pair<std::string, Value>;
  // What it holds.
  using Item = std::pair<Key, Value>;
  static constexpr size_t npos = static_cast<size_t>(-1);

  Mapping() = default;
  // Later duplicates replace the value of the first occurrence.
  Mapping(std::initializer_list<Entry> entries);

  size_t size() const;
  bool empty() const;
  // Items in key order of insertion; keys cannot be changed in place
  // (ValueAt changes a value).
  std::vector<Item>::const_iterator begin() const;
  std::vector<Item>::const_iterator end() const;
  const Item& at(size_t i) const;
  Value& ValueAt(size_t i);

  // Text keys only.
  size_t IndexOf(std::string_view key) const;
  bool Contains(std::string_view key) const { return IndexOf(key) != npos; }
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Any key (SameKey).
  const Value* FindKey(const Key& key) const;
  Value* FindKey(const Key& key);

  // Appends key unless it is present; reports whether it did.
  bool Insert(std::string key, Value v);
  // Appends key, or replaces the value of the present key in its place;
  // returns the stored value.
  Value& Set(std::string key, Value v);
  Value& SetKey(Key key, Value v);
  // Appends without looking for the key (the reader has decided about it).
  void Append(Key key, Value v);
  // Removes the text key, moving the last item into its place; whether it
  // was there.
  bool Remove(std::string_view key);

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void Index(size_t i);

  std::vector<Item> items_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  // Unsigned values that fit int64 are kept as int: uint holds only the
  // values beyond it.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else if (static_cast<uint64_t>(i) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Sequence s) : v_(std::move(s)) {}  // NOLINT
  Value(Mapping m) : v_(std::move(m)) {}  // NOLINT
  // A node with a tag the core schema does not resolve ("!name", or a full
  // "tag:..." URI), as Mode::kRoundTrip keeps it.
  static Value MakeTagged(std::string tag, Value inner);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsSequence() const { return kind() == Kind::kSequence; }
  bool IsMapping() const { return kind() == Kind::kMapping; }
  bool IsTagged() const { return kind() == Kind::kTagged; }

  // Accessors of the held kind; another kind throws std::bad_variant_access.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Sequence& AsSequence() const { return std::get<Sequence>(v_); }
  Sequence& AsSequence() { return std::get<Sequence>(v_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(v_); }
  Mapping& AsMapping() { return std::get<Mapping>(v_); }
  const Tagged& AsTagged() const;
  Tagged& AsTagged();

  // A string (untagged): its text; otherwise nullptr.
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  // The value with its tags looked through (repeatedly).
  const Value& Untagged() const;
  Value& Untagged();

  // The value under a text key of a mapping (tags looked through); nullptr
  // when absent or not a mapping.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Structural equality: kinds must match, tags and keys too; NaN equals
  // NaN here, so a tree read back from its own text compares equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Copies its Tagged (defined where Tagged is complete).
  struct TagBox {
    std::unique_ptr<Tagged> p;
    explicit TagBox(std::unique_ptr<Tagged> t) : p(std::move(t)) {}
    TagBox(const TagBox& o);
    TagBox(TagBox&&) noexcept = default;
    TagBox& operator=(const TagBox& o);
    TagBox& operator=(TagBox&&) noexcept = default;
    ~TagBox();
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Sequence, Mapping, TagBox> v_;
};

struct Tagged {
  std::string tag;  // as written: "!name", or a full "tag:..." URI
  Value value;
};

// Defined here, where Value is complete.
inline size_t Mapping::size() const { return items_.size(); }
inline bool Mapping::empty() const { return items_.empty(); }
inline std::vector<Mapping::Item>::const_iterator Mapping::begin() const { return items_.cbegin(); }
inline std::vector<Mapping::Item>::const_iterator Mapping::end() const { return items_.cend(); }
inline const Mapping::Item& Mapping::at(size_t i) const { return items_.at(i); }
inline Value& Mapping::ValueAt(size_t i) { return items_.at(i).second; }

// The mapping under key; a missing key, or a value that is not a mapping
// (a tagged mapping included), is first replaced by an empty mapping.
Mapping& GetOrInitMapping(Mapping& m, std::string_view key);

// How a text becomes a tree.
enum class Mode : uint8_t {
  // The engine's configuration: keys are the texts as written ("0x10" and
  // "~" as well), a tag the core schema does not resolve is passed over
  // (its node reads as if untagged, a scalar as text), and only the first
  // document is read.
  kConfig,
  // A tree to be written back as it was read (the application's): keys are
  // typed like values, other tags are kept as Tagged values, and the text
  // must be UTF-8 without NUL and hold no second document, so that writing
  // loses nothing. Its messages name a repeated key by its value as it
  // stands and a misfit tag without the scalar, as the application's
  // reader always has.
  kRoundTrip,
};

// Limits on one document and how it is read. Aliases copy the node they
// name, so a small text can stand for an enormous tree; every copy is
// charged to these budgets.
struct ParseOptions {
  Mode mode = Mode::kConfig;
  size_t max_alias_nodes = 1'000'000;     // nodes copied by anchors and aliases
  size_t max_alias_bytes = 64u << 20;     // scalar text copied by anchors and aliases
  size_t max_depth = 256;                 // nesting of sequences and mappings
  // Typed views decide about these themselves: a repeated key keeps every
  // entry in order instead of failing, and a node with no content at all
  // (an empty plain scalar, unlike "~" or "null") reads as kEmptyNodeTag
  // around null.
  bool keep_repeated_keys = false;
  bool mark_empty_nodes = false;
};

// The tag of an empty node under ParseOptions::mark_empty_nodes; no YAML
// text can write it.
inline constexpr std::string_view kEmptyNodeTag = "<empty>";

// Reads a document (an empty text, or one of only comments, is null).
// Anchors, aliases and "<<" merge keys are expanded. A repeated key, a
// collection used as a key, an unknown alias, a tag that does not fit its
// scalar or a budget overrun is an error, and so is what options.mode
// refuses. Errors read "yaml: line L, column C: ..." with 1-based positions.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The YAML text of v in block style, in the tree's key order, ending in a
// line feed; Parse of the result gives v back (tags and node keys under
// Mode::kRoundTrip). Texts that would read back as another kind are quoted.
// Texts are UTF-8: other bytes in a quoted text, and Unicode noncharacters
// (U+FFFE, U+FFFF and the like), are written as U+FFFD.
std::string Write(const Value& v);
// The same, failing ("yaml emit: ...") where yaml-cpp refuses the tree (a
// tag it cannot write) instead of giving what it wrote up to there.
Result<std::string> TryWrite(const Value& v);

}  // namespace veltrane::yaml
