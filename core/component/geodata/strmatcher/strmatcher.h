// Matching a domain name against patterns of four kinds: the whole name,
// a keyword anywhere in it, a domain and its subdomains, and regular
// expressions (RE2 syntax). Single matchers hold one pattern and compare
// bytes exactly; the MPH group holds a whole list and answers a name with
// a minimal perfect hash for exact and domain patterns, an Aho-Corasick
// automaton read from the right for keywords (letter case ignored), and
// the regular expressions last.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace veltrane::geodata::strmatcher {

enum class Type : uint8_t { kFull = 0, kSubstr = 1, kDomain = 2, kRegex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view name) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" and the pattern.
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// The matcher of one pattern; a regular expression that does not compile
// gives its error.
Result<MatcherPtr> New(Type t, std::string_view pattern);

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // The ids of what matched; empty for nothing.
  virtual std::vector<uint32_t> Match(std::string_view name) const = 0;
};

// Bytes to the automaton's 53 symbols: letters of either case share one,
// 17 signs and the digits have their own, every other byte counts as "a".
int Symbol(uint8_t c);

class ACAutomaton {
 public:
  ACAutomaton();
  // Adds the pattern read from its last byte; only before Build.
  void Add(std::string_view pattern, Type kind);
  void Build();
  bool Match(std::string_view name) const;

 private:
  struct Edge {
    bool edgeType = false;  // a trie edge (else a fail edge)
    uint32_t nextNode = 0;
  };
  struct MatchType {
    Type matchType = Type::kFull;
    bool exist = false;
  };
  uint32_t child(uint32_t node, int sym);

  std::vector<std::array<Edge, 53>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  // Whether a keyword ends at this node or at a node on its fail chain: a
  // keyword inside a longer path is found through it.
  std::vector<bool> keywordOut_;
  uint32_t count_ = 0;
};

// The rolling hash of the text read from its end (multiplier 16777619).
uint32_t RollingHash(std::string_view s);
// The seeded 64-bit hash of the two-level table.
uint64_t StrHash(std::string_view s, uint64_t seed);

class MphMatcherGroup final : public IndexMatcher {
 public:
  explicit MphMatcherGroup(uint32_t count = 1) : count_(count) {}
  ~MphMatcherGroup() override;
  // Returns the id counter; fails only for a regular expression that does
  // not compile. Only before Build.
  Result<uint32_t> AddPattern(std::string_view pattern, Type t);
  void Build();
  bool Lookup(uint32_t h, std::string_view s) const;
  // The name is expected in lower case.
  std::vector<uint32_t> Match(std::string_view name) const override;
  // Match without building a result list.
  bool MatchAny(std::string_view name) const { return find(name).has_value(); }
  size_t RuleCount() const { return rules_.size(); }

 private:
  struct matcherEntry {
    MatcherPtr m;
    uint32_t id;
  };
  std::optional<uint32_t> find(std::string_view name) const;

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<matcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace veltrane::geodata::strmatcher
