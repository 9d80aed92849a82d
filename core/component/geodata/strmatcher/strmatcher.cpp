#include "core/component/geodata/strmatcher/strmatcher.h"

#include "core/component/trie/domain.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace veltrane::geodata::strmatcher {

namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override { return name == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override { return name.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class domainPatternMatcher final : public Matcher {
 public:
  explicit domainPatternMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override {
    if (!name.ends_with(p_)) return false;
    return name.size() == p_.size() || name[name.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(std::unique_ptr<re2::RE2> re) : pattern_(std::move(re)) {}
  bool Match(std::string_view name) const override {
    return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *pattern_);
  }
  std::string String() const override { return "regexp:" + pattern_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> pattern_;
};

Result<MatcherPtr> NewRegex(std::string_view pattern) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  if (!re->ok()) return Error::Format("error parsing regexp: {}: `{}`", re->error(), pattern);
  return MatcherPtr(std::make_shared<regexMatcher>(std::move(re)));
}

constexpr uint32_t kPrime = 16777619;
constexpr uint64_t m1 = 0xEA38EC9079F01541ull;
constexpr uint64_t m2 = 0x2723A30D96DA1399ull;
constexpr uint64_t m3 = 0x83CF8EADF876D2D7ull;
constexpr uint64_t m4 = 0xDBCFC27B643DF693ull;

inline uint64_t rot(uint64_t x) { return (x << 31) | (x >> 33); }
inline uint64_t mix(uint64_t h, uint64_t v, uint64_t a, uint64_t b) { return rot((h ^ v) * a) * b; }
inline uint64_t r64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
inline uint64_t r32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t Tail(uint64_t h, const uint8_t* p, size_t r) {
  if (r == 0) return h;
  if (r < 4) {
    uint64_t v = uint64_t{p[0]} | uint64_t{p[r / 2]} << 8 | uint64_t{p[r - 1]} << 16;
    return mix(h, v, m1, m2);
  }
  if (r <= 8) return mix(h, r32(p) | r32(p + r - 4) << 32, m1, m2);
  if (r <= 16) {
    h = mix(h, r64(p), m1, m2);
    return mix(h, r64(p + r - 8), m1, m2);
  }
  h = mix(h, r64(p), m1, m2);
  h = mix(h, r64(p + 8), m1, m2);
  h = mix(h, r64(p + r - 16), m1, m2);
  return mix(h, r64(p + r - 8), m1, m2);
}

uint32_t NextPow2(size_t v) {
  if (v <= 1) return 1;
  uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}


}  // namespace

Result<MatcherPtr> New(Type t, std::string_view pattern) {
  switch (t) {
    case Type::kFull:
      return MatcherPtr(std::make_shared<fullMatcher>(std::string(pattern)));
    case Type::kSubstr:
      return MatcherPtr(std::make_shared<substrMatcher>(std::string(pattern)));
    case Type::kDomain:
      return MatcherPtr(std::make_shared<domainPatternMatcher>(std::string(pattern)));
    case Type::kRegex:
      return NewRegex(pattern);
  }
  return Error::Format("unknown matcher type: {}", static_cast<int>(t));
}

int Symbol(uint8_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return 43 + (c - '0');
  static constexpr std::string_view kSigns = "!$&'()*+,;=:%-._~";
  size_t i = kSigns.find(static_cast<char>(c));
  if (c != 0 && i != std::string_view::npos) return 26 + static_cast<int>(i);
  return 0;  // any other byte, also those of 127 and above
}

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1), keywordOut_(1, false) {}

uint32_t ACAutomaton::child(uint32_t node, int sym) {
  if (trie_[node][sym].nextNode == 0) {
    ++count_;
    if (trie_.size() < count_ + 1) {
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.push_back({});
      keywordOut_.push_back(false);
    }
    trie_[node][sym] = Edge{true, count_};
  }
  return trie_[node][sym].nextNode;
}

void ACAutomaton::Add(std::string_view pattern, Type kind) {
  uint32_t node = 0;
  for (size_t k = pattern.size(); k-- > 0;) node = child(node, Symbol(static_cast<uint8_t>(pattern[k])));
  exists_[node] = {kind, true};
  if (kind == Type::kDomain) {
    exists_[node] = {Type::kFull, true};
    node = child(node, Symbol('.'));
    exists_[node] = {Type::kDomain, true};
  }
}

void ACAutomaton::Build() {
  for (size_t n = 0; n < trie_.size(); ++n) {
    keywordOut_[n] = exists_[n].exist && exists_[n].matchType == Type::kSubstr;
  }
  std::deque<uint32_t> queue;
  for (int i = 0; i < 53; ++i) {
    if (trie_[0][i].nextNode != 0) queue.push_back(trie_[0][i].nextNode);
  }
  while (!queue.empty()) {
    const uint32_t cur = queue.front();
    queue.pop_front();
    for (int i = 0; i < 53; ++i) {
      Edge& e = trie_[cur][i];
      if (e.edgeType && e.nextNode != 0) {
        const uint32_t c = e.nextNode;
        fail_[c] = trie_[fail_[cur]][i].nextNode;
        if (keywordOut_[fail_[c]]) keywordOut_[c] = true;
        queue.push_back(c);
      } else {
        e = Edge{false, trie_[fail_[cur]][i].nextNode};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  uint32_t node = 0;
  bool full = true;
  for (size_t k = name.size(); k-- > 0;) {
    const Edge& e = trie_[node][Symbol(static_cast<uint8_t>(name[k]))];
    full = full && e.edgeType;
    node = e.nextNode;
    if (keywordOut_[node]) return true;
    if (full && exists_[node].exist && exists_[node].matchType == Type::kDomain) return true;
  }
  return full && exists_[node].exist;
}

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t k = s.size(); k-- > 0;) h = h * kPrime + static_cast<uint8_t>(s[k]);
  return h;
}

uint64_t StrHash(std::string_view s, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t r = s.size();
  uint64_t h = seed + r;
  if (r > 32) {
    uint64_t a = h, b = seed, c = seed, d = seed;
    while (r >= 32) {
      a = mix(a, r64(p), m1, m2);
      b = mix(b, r64(p + 8), m2, m3);
      c = mix(c, r64(p + 16), m3, m4);
      d = mix(d, r64(p + 24), m4, m1);
      p += 32;
      r -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  h = Tail(h, p, r);
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

MphMatcherGroup::~MphMatcherGroup() = default;

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type t) {
  switch (t) {
    case Type::kSubstr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, t);
      break;
    case Type::kFull: {
      std::string p = trie::ToLower(pattern);
      const uint32_t h = RollingHash(p);
      ruleMap_[std::move(p)] = h;
      break;
    }
    case Type::kDomain: {
      std::string p = trie::ToLower(pattern);
      const uint32_t h = RollingHash(p);
      ruleMap_["." + p] = h * kPrime + '.';
      ruleMap_[std::move(p)] = h;
      break;
    }
    case Type::kRegex: {
      auto m = NewRegex(pattern);
      if (!m) return m.error();
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
    default:
      return Error::New("Unknown type");
  }
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  if (ruleMap_.empty()) ruleMap_["empty___"] = RollingHash("empty___");
  const size_t k = ruleMap_.size();
  level0_.assign(NextPow2(k / 4), 0);
  level0Mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(k), 0);
  level1Mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(k);
  for (auto& [key, h] : ruleMap_) {
    buckets[h & level0Mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  ruleMap_.clear();
  std::unordered_map<std::string, uint32_t>().swap(ruleMap_);

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> occupied(level1_.size(), false);
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    for (uint64_t seed = 0;; ++seed) {
      taken.clear();
      bool ok = true;
      for (uint32_t i : buckets[b]) {
        const auto slot = static_cast<uint32_t>(StrHash(rules_[i], seed) & level1Mask_);
        if (occupied[slot]) {
          ok = false;
          break;
        }
        occupied[slot] = true;
        level1_[slot] = i;
        taken.push_back(slot);
      }
      if (ok) {
        level0_[b] = static_cast<uint32_t>(seed);
        break;
      }
      for (uint32_t s : taken) occupied[s] = false;
    }
  }
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  const uint32_t seed = level0_[h & level0Mask_];
  const uint32_t i = level1_[StrHash(s, seed) & level1Mask_];
  return rules_[i] == s;
}

std::optional<uint32_t> MphMatcherGroup::find(std::string_view name) const {
  uint32_t h = 0;
  for (size_t k = name.size(); k-- > 0;) {
    h = h * kPrime + static_cast<uint8_t>(name[k]);
    if (name[k] == '.' && Lookup(h, name.substr(k))) return 1;
  }
  if (Lookup(h, name)) return 1;
  if (ac_ && ac_->Match(name)) return 1;
  for (const auto& e : otherMatchers_) {
    if (e.m->Match(name)) return e.id;
  }
  return std::nullopt;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  auto id = find(name);
  if (!id) return {};
  return {*id};
}

}  // namespace veltrane::geodata::strmatcher
