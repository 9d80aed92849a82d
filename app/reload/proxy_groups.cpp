#include "app/reload/proxy_groups.h"

#include "app/logging/log.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tamrix::reload {
namespace {

// One node of the document; aliases share the node they name.
struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping } kind = Kind::Null;
  std::string text;
  // Sequence: the items; mapping: key, value, key, value, ...
  std::vector<std::shared_ptr<const Node>> items;
};
using NodePtr = std::shared_ptr<const Node>;

struct ViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsPlainNull(const std::string& tag, const std::string& v) {
  return tag == "?" && (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL");
}

class Builder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(std::make_shared<Node>(), anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw ViewError(fmt::format("unknown anchor at line {}", mark.line + 1));
    Add(it->second, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    auto n = std::make_shared<Node>();
    if (!IsPlainNull(tag, value)) {
      n->kind = Node::Kind::Scalar;
      n->text = value;
    }
    Add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(Node::Kind::Sequence, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(Node::Kind::Mapping, anchor);
  }
  void OnMapEnd() override { Close(); }

  NodePtr root() const { return root_; }

 private:
  struct Open_ {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
  };
  void Open(Node::Kind k, YAML::anchor_t anchor) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    stack_.push_back({n, anchor});
  }
  void Close() {
    auto top = std::move(stack_.back());
    stack_.pop_back();
    Add(top.node, top.anchor);
  }
  void Add(NodePtr n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().node->items.push_back(std::move(n));
    }
  }
  std::vector<Open_> stack_;
  std::unordered_map<YAML::anchor_t, NodePtr> anchors_;
  NodePtr root_;
};

std::string_view KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "unit value";
    case Node::Kind::Scalar:
      return "string";
    case Node::Kind::Sequence:
      return "sequence";
    case Node::Kind::Mapping:
      return "map";
  }
  return "value";
}

// The value of key in a mapping whose keys must all differ.
NodePtr Member(const Node& map, std::string_view key, std::string_view record) {
  NodePtr found;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const Node& k = *map.items[i];
    if (k.kind != Node::Kind::Scalar) continue;
    if (!seen.insert(k.text).second) throw ViewError(fmt::format("{}: duplicate field `{}`", record, k.text));
    if (k.text == key) found = map.items[i + 1];
  }
  return found;
}

std::vector<std::string> GroupNames(const NodePtr& root) {
  std::vector<std::string> names;
  if (!root || root->kind == Node::Kind::Null) return names;
  if (root->kind != Node::Kind::Mapping) {
    throw ViewError(fmt::format("invalid type: {}, expected struct YamlProxyGroupsRoot", KindName(*root)));
  }
  NodePtr groups = Member(*root, "proxy-groups", "YamlProxyGroupsRoot");
  if (!groups || groups->kind == Node::Kind::Null) return names;
  if (groups->kind != Node::Kind::Sequence) {
    throw ViewError(fmt::format("proxy-groups: invalid type: {}, expected a sequence", KindName(*groups)));
  }
  for (const auto& entry : groups->items) {
    if (entry->kind == Node::Kind::Null) continue;
    if (entry->kind != Node::Kind::Mapping) {
      throw ViewError(fmt::format("proxy-groups: invalid type: {}, expected struct YamlProxyGroup", KindName(*entry)));
    }
    NodePtr name = Member(*entry, "name", "YamlProxyGroup");
    if (!name || name->kind == Node::Kind::Null) continue;
    if (name->kind != Node::Kind::Scalar) {
      throw ViewError(fmt::format("proxy-groups: name: invalid type: {}, expected a string", KindName(*name)));
    }
    if (!name->text.empty()) names.push_back(name->text);
  }
  return names;
}

}  // namespace

std::vector<std::string> ReadProxyGroupsFromYaml(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder b;
    parser.HandleNextDocument(b);
    Builder second;
    if (parser.HandleNextDocument(second)) {
      throw ViewError("deserializing from YAML containing more than one document is not supported");
    }
    return GroupNames(b.root());
  } catch (const std::exception& e) {
    log::Warn("resources", "yaml parse failed; treating as no proxy-groups", {{"error", e.what()}});
    return {};
  }
}

}  // namespace tamrix::reload
