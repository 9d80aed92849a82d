// Rule providers: named sets of rule-set entries that RULE-SET rules refer
// to. A rule-set provider takes its content from a file or a download
// through the resource fetcher and replaces its strategy whole on every
// change; an inline provider holds what the configuration wrote. RULE-SET
// rules find their provider by name at match time.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/common/yaml/value.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/provider/provider.h"
#include "core/rules/common/base.h"
#include "core/rules/provider/parse.h"
#include "core/rules/provider/strategy.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::rules::provider {

using constant::provider::RuleProviderPtr;

// The tunnel RULE-SET rules and providers use; set before providers are
// parsed.
void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel);
std::shared_ptr<constant::provider::Tunnel> GetTunnel();

// Resets the strategy and inserts every non-empty entry as it is.
RuleStrategyPtr rulesParseInline(const std::vector<std::string>& payload, RuleStrategyPtr strategy);

class RuleSetProvider final : public constant::provider::RuleProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  using Fetcher = resource::Fetcher<RuleStrategyPtr>;
  ~RuleSetProvider() override { Close(); }

  RuleBehavior Behavior() const override { return behavior_; }
  size_t Count() const override;
  asio::awaitable<Error> Initial() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Name() const override { return fetcher_->Name(); }
  // The current RuleStrategy (a DomainStrategy, IPCidrStrategy or
  // ClassicalStrategy), null when there is none.
  std::shared_ptr<void> Strategy() const override { return strategy_.load(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  asio::awaitable<Error> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  RuleFormat Format() const { return format_; }
  std::string MarshalJSON() const override;
  void Close() {
    if (fetcher_) fetcher_->Close();
  }

 private:
  friend RuleProviderPtr NewRuleSetProvider(std::string, RuleBehavior, RuleFormat, std::chrono::nanoseconds,
                                            constant::provider::VehiclePtr, std::optional<resource::BundleFile>,
                                            common::ParseRuleFunc, const std::vector<std::string>&,
                                            asio::any_io_executor);
  RuleSetProvider(RuleBehavior behavior, RuleFormat format) : behavior_(behavior), format_(format) {}

  RuleBehavior behavior_;
  RuleFormat format_;
  std::atomic<std::shared_ptr<RuleStrategy>> strategy_;
  std::shared_ptr<Fetcher> fetcher_;
};

class InlineProvider final : public constant::provider::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const common::ParseRuleFunc& parse);
  RuleBehavior Behavior() const override { return behavior_; }
  size_t Count() const override;
  asio::awaitable<Error> Initial() override { co_return Error(); }
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Name() const override { return name_; }
  std::shared_ptr<void> Strategy() const override { return strategy_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  // Only the update time changes.
  asio::awaitable<Error> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kInline; }
  std::string MarshalJSON() const override;

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::vector<std::string> payload_;
  RuleStrategyPtr strategy_;
  std::atomic<int64_t> updateAt_;  // nanoseconds since the epoch
};

// A file or HTTP provider; nothing is read before Initial. The refresh
// runs on ex.
RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                   std::optional<resource::BundleFile> bundleFile, common::ParseRuleFunc parse,
                                   const std::vector<std::string>& payload, asio::any_io_executor ex);

// The opener of a file in the rule-set bundle, or none for an empty path.
using BundleFileFor = std::function<std::optional<resource::BundleFile>(const std::string& pathInBundle)>;

// One entry of `rule-providers`. Fails with the decoder's error,
// "unsupported behavior type: %s", "unsupported format type: %s", the
// refusal of an unsafe path, or "unsupported vehicle type: %s".
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const yaml::Mapping& mapping,
                                          common::ParseRuleFunc parse, const BundleFileFor& bundleFileFor,
                                          asio::any_io_executor ex);

// The JSON record of a rule provider for the control API.
std::string MarshalJSON(const constant::provider::RuleProvider& p);

// The RULE-SET rule; also a domain and address matcher for the DNS
// settings.
class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP)
      : ruleProviderName_(std::move(ruleProviderName)),
        adapter_(std::move(adapter)),
        isSrc_(isSrc),
        noResolveIP_(noResolveIP) {}

  std::string Adapter() const override { return adapter_; }
  // (matched, adapter): the adapter even without a match; (false, "")
  // when the provider is missing. A source rule swaps the record's source
  // and destination for the call and never resolves.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const netip::IPAddr& ip) const override;

 private:
  constant::RuleMatch matchSet(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const;

  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc,
                                    bool noResolveIP);

}  // namespace veltrane::rules::provider
