// A map from domain patterns to values that finds, for a name, the value of
// the most specific matching pattern. Patterns, shown for example.com:
//   example.com     that name only
//   +.example.com   that name and every name below it
//   .example.com    every name below it, not the name itself
//   *.example.com   every name exactly one label below it ("*" may stand
//                   in any position)
// Filled (and optimized) by one task, then only searched, by any number of
// tasks at once without locking.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/trie/domain.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane::trie {

namespace detail {
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <typename T>
class DomainTrie;

// One label of a pattern. Labels hang from the top-level label down: the
// root's children are top-level labels, and ".example.com" stores the empty
// label below "example".
template <typename T>
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The stored value (meaningful when a pattern ends here).
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }

 private:
  friend class DomainTrie<T>;
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::LabelHash, std::equal_to<>>;

  Node* getChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }
  void addChild(std::string label, std::unique_ptr<Node> n) {
    if (!childMap_ && !childNode_) {
      childStr_ = std::move(label);
      childNode_ = std::move(n);
      return;
    }
    if (!childMap_) {
      // A second child: keep both in a map from now on.
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
      childNode_.reset();
    }
    childMap_->emplace(std::move(label), std::move(n));
  }
  Node* getOrNewChild(std::string_view label) {
    if (Node* c = getChild(label)) return c;
    auto n = std::make_unique<Node>();
    Node* raw = n.get();
    addChild(std::string(label), std::move(n));
    return raw;
  }
  void setData(T v) {
    data_ = std::move(v);
    inited_ = true;
  }
  void compact() {
    if (childNode_) childNode_->compact();
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
    } else if (childMap_->size() == 1) {
      // Back to the inline form.
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      compact();
    } else {
      childMap_->rehash(0);  // the smallest table that holds the entries
      for (auto& [label, child] : *childMap_) child->compact();
    }
  }
  size_t countNodes() const {
    size_t n = 1;
    if (childNode_) n += childNode_->countNodes();
    if (childMap_) {
      for (const auto& [label, child] : *childMap_) n += child->countNodes();
    }
    return n;
  }

  // Present only with two or more children; otherwise the only child is
  // held inline in childNode_/childStr_.
  std::unique_ptr<ChildMap> childMap_;
  std::unique_ptr<Node> childNode_;
  std::string childStr_;
  bool inited_ = false;
  T data_{};
};

template <typename T>
class DomainTrie {
 public:
  DomainTrie() = default;
  DomainTrie(const DomainTrie&) = delete;
  DomainTrie& operator=(const DomainTrie&) = delete;

  // Stores value under the pattern; a refused pattern changes nothing. A
  // pattern inserted twice keeps the later value.
  Error Insert(std::string_view domain, T value) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return labels.error();
    if ((*labels)[0] == "+") {
      // The name itself, and every name below it.
      insertLabels(std::span(labels->begin() + 1, labels->end()), value);
      (*labels)[0].clear();
      insertLabels(std::span(labels->begin(), labels->end()), std::move(value));
    } else {
      insertLabels(std::span(labels->begin(), labels->end()), std::move(value));
    }
    return {};
  }

  // The node of the best matching pattern, or null: an invalid name, or one
  // beginning with ".", finds nothing. At every level an exact label wins
  // over "*", and "*" over the empty label (which covers one or more further
  // labels); a failed deeper search falls back to the levels above.
  const Node<T>* Search(std::string_view domain) const {
    LookupLabels split;
    if (!split.Split(domain) || split.Labels()[0].empty()) return nullptr;
    const Node<T>* found = searchFrom(&root_, split.Labels(), split.Labels().size());
    return found && found->inited_ ? found : nullptr;
  }

  // Compacts the trie once the last Insert is done: maps of one entry go
  // back to the inline form and the others shrink to their size.
  void Optimize() { root_.compact(); }

  // Nodes including the root (for tests of the layout).
  size_t NodeCount() const { return root_.countNodes(); }

 private:
  void insertLabels(std::span<const std::string> labels, T value) {
    Node<T>* n = &root_;
    for (size_t i = labels.size(); i-- > 0;) n = n->getOrNewChild(labels[i]);
    n->setData(std::move(value));
  }
  static const Node<T>* searchFrom(const Node<T>* node, std::span<const std::string_view> labels, size_t n) {
    if (n == 0) return node;
    std::string_view last = labels[n - 1];
    if (const Node<T>* c = node->getChild(last)) {
      const Node<T>* r = searchFrom(c, labels, n - 1);
      if (r && r->inited_) return r;
    }
    if (const Node<T>* c = node->getChild("*")) {
      const Node<T>* r = searchFrom(c, labels, n - 1);
      if (r && r->inited_) return r;
    }
    return node->getChild("");
  }

  Node<T> root_;
};

}  // namespace veltrane::trie
