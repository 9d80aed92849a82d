// The reader: yaml-cpp's event parser drives a builder of our own, so the
// typing of scalars and keys, tags, anchors and merge keys follow our rules
// and budgets, in either of the modes.
#include "core/common/textfmt/textfmt.h"
#include "core/common/yaml/resolve.h"
#include "core/common/yaml/value.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace veltrane::yaml {
namespace detail {
namespace {

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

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

Value Unsigned(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
  return Value(u);
}

}  // namespace

double ReadFloat(std::string_view s) {
  // The C locale whatever the process has set, so '.' is the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string buf(s);
  return strtod_l(buf.c_str(), nullptr, c_locale);
}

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
      if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Unsigned(u);
      return Value(std::string(s));  // too wide for 64 bits
    }
  }
  if (AllOf(body, IsDec)) {
    std::string text(neg ? s : body);  // s is "-" + body when negative
    int64_t i = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec == std::errc()) return Value(i);
    if (!neg) {
      uint64_t u = 0;
      r = std::from_chars(body.data(), body.data() + body.size(), u);
      if (r.ec == std::errc()) return Value(u);
    }
    return Value(ReadFloat(s));  // beyond 64 bits: the core schema's float form still matches
  }
  if (IsCoreFloat(body)) return Value(ReadFloat(s));
  return Value(std::string(s));
}

}  // namespace detail

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

struct Failure {
  YAML::Mark mark;
  std::string msg;
};

[[noreturn]] void Fail(const YAML::Mark& mark, std::string msg) { throw Failure{mark, std::move(msg)}; }

struct Stats {
  size_t nodes = 1;
  size_t bytes = 0;
  size_t depth = 0;  // 0 for a scalar, 1 + the deepest child for a collection
};

std::string FloatKeyText(double d) { return fmt::format("{}", d); }

// "", "?" and "!" stand for no tag at all.
bool NoTag(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

bool CoreTag(const std::string& tag) {
  return tag.size() > kTagPrefix.size() && tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0;
}

// Keys compare by kind and value; this is the text a set of them is kept
// by. A text key is its text, whichever way the mapping was read.
std::string ValueId(const Value& k) {
  std::string id(KindName(k.kind()));
  id += '\0';
  switch (k.kind()) {
    case Kind::kBool: id += k.AsBool() ? "1" : "0"; break;
    case Kind::kInt: id += std::to_string(k.AsInt()); break;
    case Kind::kUint: id += std::to_string(k.AsUint()); break;
    case Kind::kFloat: id += fmt::format("{}", k.AsFloat()); break;
    case Kind::kString: id += k.AsString(); break;
    case Kind::kTagged: id += k.AsTagged().tag + '\0' + ValueId(k.AsTagged().value); break;
    default: break;
  }
  return id;
}

std::string KeyId(const Key& k) {
  return k.IsText() ? std::string(KindName(Kind::kString)) + '\0' + static_cast<const std::string&>(k)
                    : ValueId(*k.Node());
}

class Builder final : public YAML::EventHandler {
 public:
  Builder(const ParseOptions& o, std::string_view text) : opts_(o), text_(text) {}

  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    static const std::string empty;
    Name(anchor);
    Value v = opts_.mark_empty_nodes && !WrittenNull(mark) ? Value::MakeTagged(std::string(kEmptyNodeTag), Value())
                                                           : Value();
    Complete(mark, std::move(v), Stats{}, anchor, &empty, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Fail(mark, RoundTrip() ? std::string("alias is used inside the node it names")
                             : fmt::format("alias *{} is used inside the node it names", names_[anchor]));
    }
    Stats st = it->second.stats;
    if (stack_.size() + st.depth > opts_.max_depth) FailDepth(mark);
    Charge(mark, st);
    Value copy = it->second.value;
    Complete(mark, std::move(copy), st, 0, nullptr, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    Name(anchor);
    bool merge = (tag == "?" && text == "<<") || tag == std::string(kTagPrefix) + "merge";
    Complete(mark, Typed(mark, tag, text), Stats{1, text.size(), 0}, anchor, &text, merge);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Push(mark, tag, anchor, false);
  }
  void OnSequenceEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Complete(f.mark, Wrap(f.tag, Value(std::move(f.seq))), f.stats, f.anchor, nullptr, false);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Push(mark, tag, anchor, true);
  }
  void OnMapEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Mapping m = BuildMap(f);
    Complete(f.mark, Wrap(f.tag, Value(std::move(m))), f.stats, f.anchor, nullptr, false);
  }

  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_name_ = name; }

 private:
  struct Entry {
    Key key;
    YAML::Mark key_mark;
    bool merge = false;
    Value value;
    YAML::Mark value_mark;
  };
  struct Frame {
    bool is_map = false;
    std::string tag;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    Stats stats{1, 0, 1};
    Sequence seq;
    std::vector<Entry> entries;
    bool have_key = false;
    Key key;
    YAML::Mark key_mark;
    bool key_merge = false;
  };
  struct Anchored {
    Value value;
    Stats stats;
  };

  bool RoundTrip() const { return opts_.mode == Mode::kRoundTrip; }

  void Name(YAML::anchor_t anchor) {
    if (anchor != 0) names_[anchor] = pending_name_;
  }

  void Push(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, bool is_map) {
    if (stack_.size() + 1 > opts_.max_depth) FailDepth(mark);
    Name(anchor);
    Frame f;
    f.is_map = is_map;
    f.tag = tag;
    f.mark = mark;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  [[noreturn]] void FailDepth(const YAML::Mark& mark) {
    Fail(mark, fmt::format("nesting deeper than the limit of {} levels", opts_.max_depth));
  }

  void Charge(const YAML::Mark& mark, const Stats& st) {
    alias_nodes_ += st.nodes;
    alias_bytes_ += st.bytes;
    if (alias_nodes_ > opts_.max_alias_nodes) {
      Fail(mark, fmt::format("anchors and aliases expand beyond the limit of {} nodes", opts_.max_alias_nodes));
    }
    if (alias_bytes_ > opts_.max_alias_bytes) {
      Fail(mark, fmt::format("anchors and aliases expand beyond the limit of {} bytes of text", opts_.max_alias_bytes));
    }
  }

  // A collection's tag: the core schema's own add nothing, others are kept
  // under Mode::kRoundTrip and passed over otherwise.
  Value Wrap(const std::string& tag, Value v) const {
    if (!RoundTrip() || NoTag(tag) || tag == std::string(kTagPrefix) + "map" || tag == std::string(kTagPrefix) + "seq") {
      return v;
    }
    return Value::MakeTagged(tag, std::move(v));
  }

  Value Typed(const YAML::Mark& mark, const std::string& tag, const std::string& text) const {
    if (tag == "?") return detail::ResolvePlain(text);
    if (!CoreTag(tag)) return RoundTrip() && !NoTag(tag) ? Value::MakeTagged(tag, Value(text)) : Value(text);
    std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "str" || name == "merge") return Value(text);
    Value v = detail::ResolvePlain(text);
    bool ok = true;
    if (name == "null") {
      ok = v.IsNull();
    } else if (name == "bool") {
      ok = v.kind() == Kind::kBool;
    } else if (name == "int") {
      ok = v.kind() == Kind::kInt || v.kind() == Kind::kUint;
    } else if (name == "float") {
      if (v.kind() == Kind::kInt) v = Value(static_cast<double>(v.AsInt()));
      if (v.kind() == Kind::kUint) v = Value(static_cast<double>(v.AsUint()));
      ok = v.kind() == Kind::kFloat;
    } else {
      // !!binary and every tag we do not read.
      return RoundTrip() ? Value::MakeTagged(tag, Value(text)) : Value(text);
    }
    if (!ok) {
      Fail(mark, RoundTrip() ? fmt::format("scalar does not read as !!{}", name)
                             : fmt::format("cannot read {} as !!{}", textfmt::Quote(text), name));
    }
    return v;
  }

  // A key under Mode::kConfig: the scalar's text as written, or for an
  // aliased one the text of its value.
  static std::string KeyText(const YAML::Mark& mark, const Value& v) {
    switch (v.kind()) {
      case Kind::kNull: return "";
      case Kind::kBool: return v.AsBool() ? "true" : "false";
      case Kind::kInt: return std::to_string(v.AsInt());
      case Kind::kUint: return std::to_string(v.AsUint());
      case Kind::kFloat: return FloatKeyText(v.AsFloat());
      case Kind::kString: return v.AsString();
      default: Fail(mark, "mapping keys must be scalars");
    }
  }

  // Hands a finished node to its parent (or makes it the document).
  void Complete(const YAML::Mark& mark, Value v, const Stats& st, YAML::anchor_t anchor, const std::string* raw,
                bool merge) {
    if (anchor != 0) {
      Charge(mark, st);
      anchors_[anchor] = Anchored{v, st};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.stats.nodes += st.nodes;
    f.stats.bytes += st.bytes;
    f.stats.depth = std::max(f.stats.depth, st.depth + 1);
    if (!f.is_map) {
      f.seq.push_back(std::move(v));
      return;
    }
    if (!f.have_key) {
      const Value& u = v.Untagged();
      if (u.IsSequence() || u.IsMapping()) Fail(mark, "mapping keys must be scalars");
      if (RoundTrip()) {
        f.key = Key::Of(std::move(v));
      } else {
        f.key = Key(raw != nullptr ? *raw : KeyText(mark, v));
      }
      f.key_mark = mark;
      f.key_merge = merge;
      f.have_key = true;
      return;
    }
    f.entries.push_back(Entry{std::move(f.key), f.key_mark, f.key_merge, std::move(v), mark});
    f.have_key = false;
  }

  // A repeated key as the message names it.
  std::string KeyShown(const Key& k) const {
    if (!RoundTrip()) return textfmt::Quote(k);
    if (const std::string* t = k.UntaggedText()) return "\"" + *t + "\"";
    const Value& u = k.Node()->Untagged();
    return "\"" + ValueId(u).substr(KindName(u.kind()).size() + 1) + "\"";
  }

  // Explicit keys win over merged ones, earlier merged mappings over later
  // ones; merged keys take the place of their "<<" entry.
  Mapping BuildMap(Frame& f) const {
    std::unordered_map<std::string, YAML::Mark> seen;
    for (const Entry& e : f.entries) {
      if (e.merge) continue;
      auto [it, inserted] = seen.emplace(KeyId(e.key), e.key_mark);
      if (!inserted && !opts_.keep_repeated_keys) {
        Fail(e.key_mark, fmt::format("mapping key {} already defined at line {}, column {}", KeyShown(e.key),
                                     it->second.line + 1, it->second.column + 1));
      }
    }
    Mapping m;
    std::unordered_set<std::string> merged;
    auto merge_from = [&](const Value& src, const YAML::Mark& mark) {
      if (!src.IsMapping()) Fail(mark, "map merge requires a mapping or a sequence of mappings as the value");
      for (const auto& [k, v] : src.AsMapping()) {
        std::string id = KeyId(k);
        if (!seen.contains(id) && merged.insert(id).second) m.Append(k, v);
      }
    };
    for (Entry& e : f.entries) {
      if (!e.merge) {
        m.Append(std::move(e.key), std::move(e.value));
      } else if (e.value.IsSequence()) {
        for (const Value& src : e.value.AsSequence()) merge_from(src, e.value_mark);
      } else {
        merge_from(e.value, e.value_mark);
      }
    }
    return m;
  }

  // yaml-cpp reports "~" and "null" like an empty node; the text at the
  // node's mark tells them apart.
  bool WrittenNull(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return false;
    std::string_view at = text_.substr(static_cast<size_t>(mark.pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (at.substr(0, word.size()) != word) continue;
      if (at.size() == word.size()) return true;
      char next = at[word.size()];
      if (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ',' || next == ']' || next == '}' ||
          next == '#') {
        return true;
      }
    }
    return false;
  }

  const ParseOptions& opts_;
  std::string_view text_;
  std::vector<Frame> stack_;
  Value root_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::string pending_name_;
  size_t alias_nodes_ = 0;
  size_t alias_bytes_ = 0;
};

// Stops at the start of a second document without building it.
class SecondDocument final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { throw Failure{mark, "more than one document"}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    textfmt::Rune r = textfmt::DecodeRune(s, i);
    if (!r.ok) return false;
    i += r.n;
  }
  return true;
}

Error PositionedError(const YAML::Mark& mark, const std::string& msg) {
  if (mark.is_null() || mark.line < 0) return Error::New("yaml: " + msg);
  return Error::Format("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, msg);
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  if (options.mode == Mode::kRoundTrip) {
    // yaml-cpp would pass broken sequences through into texts that no
    // writer can give back as they were.
    if (!ValidUtf8(text)) return Error::New("yaml: the text is not valid UTF-8");
    // NUL is no YAML character, and leading ones make yaml-cpp guess UTF-16 or UTF-32.
    if (text.find('\0') != std::string_view::npos) return Error::New("yaml: the text holds a NUL byte");
  }
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Builder builder(options, text);
    parser.HandleNextDocument(builder);
    if (options.mode == Mode::kRoundTrip) {
      SecondDocument second;
      parser.HandleNextDocument(second);
    }
    return builder.Take();
  } catch (const Failure& f) {
    return PositionedError(f.mark, f.msg);
  } catch (const YAML::Exception& e) {
    return PositionedError(e.mark, e.msg);
  }
}

}  // namespace veltrane::yaml
