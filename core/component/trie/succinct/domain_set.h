// A compact read-only set of domain patterns (example.com, +.example.com,
// .example.com, *.example.com) answering whether a name matches one of
// them. It is a level-order succinct trie over the reversed patterns: a
// leaf bitmap, a label bitmap and the edge bytes, plus rank and select
// tables rebuilt on load. Built once, then shared read-only.
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/rule.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::trie::succinct {

class DomainSet;
using DomainSetPtr = std::shared_ptr<const DomainSet>;

class DomainSetBuilder {
 public:
  // Validates the pattern as the domain trie does and keeps its key(s).
  Error Insert(std::string_view pattern);
  void Reset() { keys_.clear(); }
  bool IsEmpty() const { return keys_.empty(); }
  // Takes the keys out (the builder is empty afterwards); null when there
  // were none.
  DomainSetPtr Build();

 private:
  std::vector<std::string> keys_;
};

class DomainSet final : public constant::DomainMatcher {
 public:
  // Whether the name (any letter case) matches a pattern. Allocation-free
  // for ASCII names.
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const override { return Has(name); }
  // Every pattern in ascending key order until visit gives false;
  // +.example.com comes out as example.com and .example.com.
  void Foreach(const std::function<bool(const std::string&)>& visit) const;

  // Version 1, then the leaf words, the label bitmap words and the labels,
  // each preceded by its length as signed 64-bit big-endian.
  void WriteBin(std::vector<uint8_t>& out) const;

  // Memory held by the arrays and tables.
  size_t ByteSize() const;
  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return labelBitmap_; }
  const std::string& Labels() const { return labels_; }

 private:
  friend class DomainSetBuilder;
  friend Result<DomainSetPtr> ReadDomainSetBin(std::span<const uint8_t>& in);
  static DomainSetPtr buildDomainSet(std::vector<std::string> keys);

  void init();
  bool leaf(size_t node) const {
    size_t w = node / 64;
    return w < leaves_.size() && ((leaves_[w] >> (node % 64)) & 1) != 0;
  }
  bool bit(size_t pos) const { return ((labelBitmap_[pos / 64] >> (pos % 64)) & 1) != 0; }
  size_t countZeros(size_t pos) const;
  size_t selectIthOne(size_t i) const;
  template <typename Key>
  bool hasKey(const Key& key, size_t len) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::string labels_;
  std::vector<int32_t> ranks_;    // ones before each word, and the total last
  std::vector<int32_t> selects_;  // position of every 32nd one
};

// Reads the form WriteBin writes from the front of in and advances it.
// Fails with "version is invalid", "length is invalid" (also for a length
// the input cannot hold), "EOF"/"unexpected EOF" on short input, and
// "invalid domain set structure" when the arrays do not form a trie.
Result<DomainSetPtr> ReadDomainSetBin(std::span<const uint8_t>& in);

}  // namespace veltrane::trie::succinct
