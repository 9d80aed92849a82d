// The network rule, the final rule that takes every connection, and the
// user-id rule, which this platform does not offer.
#pragma once

#include "core/rules/common/base.h"

#include <memory>
#include <string>
#include <string_view>

namespace veltrane::rules::common {

// The connection's transport is the rule's.
class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // "tcp" or "udp".
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::kNetwork; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// "tcp" or "udp" in any case; anything else fails with "unsupported network
// type, only TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload, std::string_view adapter);

// MATCH: every connection.
class MatchAll final : public Base {
 public:
  explicit MatchAll(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override { return RuleMatch{true, adapter_}; }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kMatch; }

 private:
  std::string adapter_;
};

std::shared_ptr<MatchAll> NewMatch(std::string_view adapter);

// Always fails with "uid rule not support this platform": the process
// lookup here reports no user id.
Result<RulePtr> NewUid(std::string_view payload, std::string_view adapter);

}  // namespace veltrane::rules::common
