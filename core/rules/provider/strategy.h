// The content of one rule provider in the form its behaviour needs: a
// succinct domain set, merged IP ranges, or an ordered list of rules. A
// reader fills a fresh strategy entry by entry and finishes it; after that
// it is never changed and is matched by any number of tasks at once.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/cidr/ipcidr_set.h"
#include "core/component/trie/succinct/domain_set.h"
#include "core/constant/provider/enums.h"
#include "core/constant/rule.h"
#include "core/rules/common/base.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::rules::provider {

using constant::provider::RuleBehavior;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // The entries accepted (duplicates included), or the count a binary
  // rule set stated.
  virtual int64_t Count() const = 0;
  virtual void FinishInsert() = 0;
  // Refused entries are logged at warning level and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// A strategy with a binary form (domain and ipcidr).
class MrsRuleStrategy : public RuleStrategy {
 public:
  // Entries as text until visit gives false.
  virtual void DumpMrs(const std::function<bool(const std::string&)>& visit) const = 0;
  // Reads a body from the front of in; on success it becomes the content
  // and count the count. On failure the strategy is unchanged.
  virtual Error FromMrs(std::span<const uint8_t>& in, int64_t count) = 0;
  virtual Error WriteMrs(std::vector<uint8_t>& out) const = 0;
};

class DomainStrategy final : public MrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override { domainSet_ = builder_.Build(); }
  void Insert(std::string_view entry) override;
  // Against the sniffed host when there is one, else the host.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpMrs(const std::function<bool(const std::string&)>& visit) const override;
  Error FromMrs(std::span<const uint8_t>& in, int64_t count) override;
  Error WriteMrs(std::vector<uint8_t>& out) const override;
  const trie::succinct::DomainSetPtr& Set() const { return domainSet_; }

 private:
  int64_t count_ = 0;
  trie::succinct::DomainSetBuilder builder_;
  trie::succinct::DomainSetPtr domainSet_;
};

class IPCidrStrategy final : public MrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  // Resolves first when the helper can; the destination address is
  // compared as it is (a mapped IPv6 address is not IPv4 here).
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpMrs(const std::function<bool(const std::string&)>& visit) const override;
  Error FromMrs(std::span<const uint8_t>& in, int64_t count) override;
  Error WriteMrs(std::vector<uint8_t>& out) const override;
  // The ranges, for routing by a rule set; null before any load.
  std::shared_ptr<const cidr::IpCidrSet> ToIpCidr() const { return cidrSet_; }

 private:
  int64_t count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> cidrSet_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::kClassical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  // One rule line without target; MATCH, RULE-SET and SUB-RULE are refused.
  void Insert(std::string_view line) override;
  // Whether any rule matches, in order.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

 private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  common::ParseRuleFunc parse_;
};

// An empty strategy for the behaviour; null for a value outside the three.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

}  // namespace veltrane::rules::provider
