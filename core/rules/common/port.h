// Rules on port numbers and on the DSCP value of a connection, written as
// range lists such as "80/443/8000-9000".
#pragma once

#include "core/common/utils/ranges.h"
#include "core/rules/common/base.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::rules::common {

// The source, destination or inbound port (by rule type) lies in a range.
class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType ruleType, utils::IntRanges<uint16_t> portRanges)
      : adapter_(std::move(adapter)), port_(std::move(port)), ruleType_(ruleType), portRanges_(std::move(portRanges)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<uint16_t> portRanges_;
};

// ruleType is kSrcPort, kDstPort or kInPort. A range text that does not
// parse fails with "payloadRule error, " and the range error (both kept as
// causes); one that gives no range at all ("*", blank) with ErrPayload.
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType ruleType);

// The DSCP value lies in a range; no range ("*") admits every value.
class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDSCP; }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// Fails with "parse DSCP rule fail: " and the range error, or with "DSCP
// couldn't be negative or exceed 63" for any value written above 63.
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter);

}  // namespace veltrane::rules::common
