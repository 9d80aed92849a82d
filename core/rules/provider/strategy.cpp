#include "core/rules/provider/strategy.h"

#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"

#include <algorithm>

namespace veltrane::rules::provider {

void DomainStrategy::Insert(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    log::Warnln("skip invalid domain from rule provider: invalid domain {}: slash is not allowed",
                textfmt::Quote(entry));
    return;
  }
  if (Error e = builder_.Insert(entry)) {
    log::Warnln("skip invalid domain from rule provider: {}", e.Message());
    return;
  }
  ++count_;
}

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  if (!domainSet_) return false;
  const std::string& name = metadata.RuleHost();
  return !name.empty() && domainSet_->Has(name);
}

void DomainStrategy::Reset() {
  count_ = 0;
  builder_.Reset();
  domainSet_.reset();
}

void DomainStrategy::DumpMrs(const std::function<bool(const std::string&)>& visit) const {
  if (!domainSet_) return;
  std::vector<std::string> entries;
  domainSet_->Foreach([&](const std::string& e) {
    entries.push_back(e);
    return true;
  });
  auto bare = [](const std::string& s) { return std::string_view(s).substr(s.starts_with('.') ? 1 : 0); };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::string& a, const std::string& b) { return bare(a) < bare(b); });
  // A name next to its subdomain form is one "+." entry.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    if (!entries[i].empty() && bare(entries[i]) == bare(entries[i + 1])) {
      entries[i] = "+." + std::string(bare(entries[i]));
      entries[i + 1].clear();
      ++i;
    }
  }
  std::erase_if(entries, [](const std::string& e) { return e.empty(); });
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (!visit(e)) return;
  }
}

Error DomainStrategy::FromMrs(std::span<const uint8_t>& in, int64_t count) {
  auto set = trie::succinct::ReadDomainSetBin(in);
  if (!set) return set.error();
  domainSet_ = std::move(*set);
  count_ = count;
  return {};
}

Error DomainStrategy::WriteMrs(std::vector<uint8_t>& out) const {
  if (!domainSet_) return Error::New("nil domainSet");
  domainSet_->WriteBin(out);
  return {};
}

void IPCidrStrategy::FinishInsert() {
  if (cidrSet_) cidrSet_->Merge();
}

void IPCidrStrategy::Insert(std::string_view entry) {
  if (!cidrSet_) cidrSet_ = std::make_shared<cidr::IpCidrSet>();
  if (Error e = cidrSet_->AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[{}]", entry);
    return;
  }
  ++count_;
}

bool IPCidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  if (helper.ResolveIP) helper.ResolveIP();
  return cidrSet_ && cidrSet_->IsContain(metadata.DstIP);
}

void IPCidrStrategy::Reset() {
  count_ = 0;
  cidrSet_ = std::make_shared<cidr::IpCidrSet>();
}

void IPCidrStrategy::DumpMrs(const std::function<bool(const std::string&)>& visit) const {
  if (!cidrSet_) return;
  cidrSet_->Foreach([&](const netip::Prefix& p) { return visit(p.String()); });
}

Error IPCidrStrategy::FromMrs(std::span<const uint8_t>& in, int64_t count) {
  auto set = cidr::ReadIpCidrSet(in);
  if (!set) return set.error();
  cidrSet_ = std::move(*set);
  count_ = count;
  return {};
}

Error IPCidrStrategy::WriteMrs(std::vector<uint8_t>& out) const {
  if (!cidrSet_) return Error::New("nil cidrSet");
  cidrSet_->WriteBin(out);
  return {};
}

void ClassicalStrategy::Insert(std::string_view line) {
  const common::RulePayload p = common::ParseRulePayload(line, false);
  auto rule = [&]() -> Result<constant::RulePtr> {
    if (p.Type == "MATCH" || p.Type == "RULE-SET" || p.Type == "SUB-RULE") {
      return Error::Format("unsupported rule type on classical rule-set: {}", p.Type);
    }
    return parse_(p.Type, p.Payload, "", p.Params, nullptr);
  }();
  if (!rule) {
    log::Warnln("parse classical rule [{}] error: {}", line, rule.error().Message());
    return;
  }
  rules_.push_back(std::move(*rule));
  ++count_;
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const constant::RulePtr& r) { return r->Match(metadata, helper).Matched; });
}

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::kDomain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::kIPCIDR:
      return std::make_shared<IPCidrStrategy>();
    case RuleBehavior::kClassical:
      return std::make_shared<ClassicalStrategy>(parse);
  }
  return nullptr;
}

}  // namespace veltrane::rules::provider
