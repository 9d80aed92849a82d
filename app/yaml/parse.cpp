// The reader: yaml-cpp's event parser drives a builder of our own, so the
// typing of scalars, tags, anchors and merge keys follow our rules and
// budgets (the same as the engine's reader).
#include "app/yaml/value.h"

#include "app/json/utf8.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace tamrix::yaml {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

struct Failure {
  YAML::Mark mark;
  std::string msg;
};

[[noreturn]] void Throw(const YAML::Mark& mark, std::string msg) { throw Failure{mark, std::move(msg)}; }

struct Stats {
  size_t nodes = 1;
  size_t bytes = 0;
  size_t depth = 0;  // 0 for a scalar, 1 + the deepest child for a collection
};

bool Untagged(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

// Keys compare by kind and value; this is the text a set of them is kept by.
std::string KeyId(const Value& k) {
  std::string id(KindName(k.kind()));
  id += '\0';
  switch (k.kind()) {
    case Kind::Bool: id += k.AsBool() ? "1" : "0"; break;
    case Kind::Uint: id += std::to_string(k.AsUint()); break;
    case Kind::Int: id += std::to_string(k.AsInt()); break;
    case Kind::Float: id += fmt::format("{}", k.AsFloat()); break;
    case Kind::Text: id += k.AsText(); break;
    case Kind::Tagged: id += k.AsTagged().tag + '\0' + KeyId(k.AsTagged().value); break;
    default: break;
  }
  return id;
}

std::string KeyShown(const Value& k) {
  const Value& u = k.Untagged();
  if (u.IsText()) return u.AsText();
  return KeyId(u).substr(KindName(u.kind()).size() + 1);
}

class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(const ParseOptions& o) : opts_(o) {}

  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Complete(mark, Value(), Stats{}, anchor, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Throw(mark, "alias is used inside the node it names");
    Stats st = it->second.stats;
    if (stack_.size() + st.depth > opts_.max_depth) FailDepth(mark);
    Charge(mark, st);
    Value copy = it->second.value;
    Complete(mark, std::move(copy), st, 0, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    bool merge = (tag == "?" && text == "<<") || tag == std::string(kCoreTag) + "merge";
    Complete(mark, Typed(mark, tag, text), Stats{1, text.size(), 0}, anchor, merge);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Push(mark, tag, anchor, false);
  }
  void OnSequenceEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Complete(f.mark, Wrap(f.tag, Value(std::move(f.list))), f.stats, f.anchor, false);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Push(mark, tag, anchor, true);
  }
  void OnMapEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Mapping m = BuildMap(f);
    Complete(f.mark, Wrap(f.tag, Value(std::move(m))), f.stats, f.anchor, false);
  }

 private:
  struct Entry {
    Value key;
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
    List list;
    std::vector<Entry> entries;
    bool have_key = false;
    Value key;
    YAML::Mark key_mark;
    bool key_merge = false;
  };
  struct Anchored {
    Value value;
    Stats stats;
  };

  void Push(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, bool is_map) {
    if (stack_.size() + 1 > opts_.max_depth) FailDepth(mark);
    Frame f;
    f.is_map = is_map;
    f.tag = tag;
    f.mark = mark;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  [[noreturn]] void FailDepth(const YAML::Mark& mark) {
    Throw(mark, fmt::format("nesting deeper than the limit of {} levels", opts_.max_depth));
  }

  void Charge(const YAML::Mark& mark, const Stats& st) {
    alias_nodes_ += st.nodes;
    alias_bytes_ += st.bytes;
    if (alias_nodes_ > opts_.max_alias_nodes) {
      Throw(mark, fmt::format("anchors and aliases expand beyond the limit of {} nodes", opts_.max_alias_nodes));
    }
    if (alias_bytes_ > opts_.max_alias_bytes) {
      Throw(mark, fmt::format("anchors and aliases expand beyond the limit of {} bytes of text", opts_.max_alias_bytes));
    }
  }

  // The core schema's own collection tags add nothing; others are kept.
  static Value Wrap(const std::string& tag, Value v) {
    if (Untagged(tag) || tag == std::string(kCoreTag) + "map" || tag == std::string(kCoreTag) + "seq") return v;
    return Value::MakeTagged(tag, std::move(v));
  }

  static Value Typed(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
    if (tag == "?") return ResolvePlain(text);
    if (Untagged(tag)) return Value(text);
    if (tag.size() <= kCoreTag.size() || tag.compare(0, kCoreTag.size(), kCoreTag) != 0) {
      return Value::MakeTagged(tag, Value(text));
    }
    std::string_view name = std::string_view(tag).substr(kCoreTag.size());
    if (name == "str" || name == "merge") return Value(text);
    Value v = ResolvePlain(text);
    bool ok = true;
    if (name == "null") {
      ok = v.IsNull();
    } else if (name == "bool") {
      ok = v.kind() == Kind::Bool;
    } else if (name == "int") {
      ok = v.kind() == Kind::Uint || v.kind() == Kind::Int;
    } else if (name == "float") {
      if (v.kind() == Kind::Uint) v = Value(static_cast<double>(v.AsUint()));
      if (v.kind() == Kind::Int) v = Value(static_cast<double>(v.AsInt()));
      ok = v.kind() == Kind::Float;
    } else {
      return Value::MakeTagged(tag, Value(text));
    }
    if (!ok) Throw(mark, fmt::format("scalar does not read as !!{}", name));
    return v;
  }

  // Hands a finished node to its parent (or makes it the document).
  void Complete(const YAML::Mark& mark, Value v, const Stats& st, YAML::anchor_t anchor, bool merge) {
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
      f.list.push_back(std::move(v));
      return;
    }
    if (!f.have_key) {
      const Value& u = v.Untagged();
      if (u.IsList() || u.IsMapping()) Throw(mark, "mapping keys must be scalars");
      f.key = std::move(v);
      f.key_mark = mark;
      f.key_merge = merge;
      f.have_key = true;
      return;
    }
    f.entries.push_back(Entry{std::move(f.key), f.key_mark, f.key_merge, std::move(v), mark});
    f.have_key = false;
  }

  // Explicit keys win over merged ones, earlier merged mappings over later
  // ones; merged keys take the place of their "<<" entry.
  static Mapping BuildMap(Frame& f) {
    std::unordered_map<std::string, YAML::Mark> seen;
    for (const Entry& e : f.entries) {
      if (e.merge) continue;
      auto [it, inserted] = seen.emplace(KeyId(e.key), e.key_mark);
      if (!inserted) {
        Throw(e.key_mark, fmt::format("mapping key \"{}\" already defined at line {}, column {}", KeyShown(e.key),
                                     it->second.line + 1, it->second.column + 1));
      }
    }
    Mapping m;
    std::unordered_set<std::string> merged;
    auto merge_from = [&](const Value& src, const YAML::Mark& mark) {
      if (!src.IsMapping()) Throw(mark, "map merge requires a mapping or a sequence of mappings as the value");
      for (const auto& [k, v] : src.AsMapping()) {
        std::string id = KeyId(k);
        if (!seen.contains(id) && merged.insert(id).second) m.AppendUnchecked(k, v);
      }
    };
    for (Entry& e : f.entries) {
      if (!e.merge) {
        m.AppendUnchecked(std::move(e.key), std::move(e.value));
      } else if (e.value.IsList()) {
        for (const Value& src : e.value.AsList()) merge_from(src, e.value_mark);
      } else {
        merge_from(e.value, e.value_mark);
      }
    }
    return m;
  }

  const ParseOptions& opts_;
  std::vector<Frame> stack_;
  Value root_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  size_t alias_nodes_ = 0;
  size_t alias_bytes_ = 0;
};

std::string Positioned(const YAML::Mark& mark, const std::string& msg) {
  if (mark.is_null() || mark.line < 0) return "yaml: " + msg;
  return fmt::format("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, msg);
}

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

}  // namespace

Expected<Value, std::string> ParseYamlValue(std::string_view text, const ParseOptions& options) {
  // yaml-cpp would pass broken sequences through into texts that no writer
  // can give back as they were.
  if (!json::IsValidUtf8(text)) return ::tamrix::Fail(std::string("yaml: the text is not valid UTF-8"));
  // NUL is no YAML character, and leading ones make yaml-cpp guess UTF-16 or UTF-32.
  if (text.find('\0') != std::string_view::npos) return ::tamrix::Fail(std::string("yaml: the text holds a NUL byte"));
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Builder builder(options);
    parser.HandleNextDocument(builder);
    SecondDocument second;
    parser.HandleNextDocument(second);
    return builder.Take();
  } catch (const Failure& f) {
    return ::tamrix::Fail(Positioned(f.mark, f.msg));
  } catch (const YAML::Exception& e) {
    return ::tamrix::Fail(Positioned(e.mark, e.msg));
  }
}

}  // namespace tamrix::yaml
