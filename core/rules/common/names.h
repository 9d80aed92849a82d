// Rules on the names an inbound gives a connection: the listener's name,
// the authenticated user, the listener kind, and the name a rematch adapter
// sets. Payloads list the accepted values separated by "/".
#pragma once

#include "core/rules/common/base.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::rules::common {

// Which record field a name rule compares (case-sensitively).
enum class NameField { kInName, kInUser, kRematchName };

template <NameField F>
class NameRule final : public Base {
 public:
  NameRule(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override;

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

using InName = NameRule<NameField::kInName>;
using InUser = NameRule<NameField::kInUser>;
using RematchName = NameRule<NameField::kRematchName>;
extern template class NameRule<NameField::kInName>;
extern template class NameRule<NameField::kInUser>;
extern template class NameRule<NameField::kRematchName>;

// An empty name fails with "in name couldn't be empty", "in user couldn't
// be empty" or "rematch name couldn't be empty".
Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string_view adapter);
Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string_view adapter);
Result<std::shared_ptr<RematchName>> NewRematchName(std::string_view payload, std::string_view adapter);

// The inbound kind is one of the listed kinds; "SOCKS" stands for SOCKS4
// and SOCKS5.
class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The payload upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInType; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

// Fails with "in type couldn't be empty" or the kind parser's "unknown
// type: %s".
Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter);

}  // namespace veltrane::rules::common
