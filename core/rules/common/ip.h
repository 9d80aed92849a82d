// Rules on the connection's destination address, or its source address for
// source rules. A destination rule without no-resolve asks the helper to
// resolve the host first; an unset address never matches.
#pragma once

#include "core/common/netip/netip.h"
#include "core/rules/common/base.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::rules::common {

// The prefix contains the address. An IPv4 prefix never contains an IPv6
// address, IPv4-mapped ones included, and the other way round.
class IPCIDR final : public Base {
 public:
  IPCIDR(netip::Prefix ipnet, std::string adapter) : ipnet_(std::move(ipnet)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // Address as written (host bits kept), "/", length.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::kSrcIPCIDR : constant::RuleType::kIPCIDR;
  }
  bool IsSourceIP() const { return isSourceIP_; }
  bool NoResolveIP() const { return noResolveIP_; }

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool b);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool b);

  netip::Prefix ipnet_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool b);
IPCIDROption WithIPCIDRNoResolve(bool b);

// The prefix text is address "/" length, IPv4 or IPv6 without zone; failure
// is ErrPayload. Options apply in order after the prefix is stored.
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string_view adapter,
                                          std::initializer_list<IPCIDROption> opts = {});

// The last bits of the address equal those of the rule's address: 0.0.0.5/8
// takes every IPv4 address that ends in 5. Families must agree in byte
// length (4 for IPv4, 16 for any IPv6 address).
class IPSuffix final : public Base {
 public:
  IPSuffix(const netip::IPAddr& ip, int bits, std::string payload, std::string adapter, bool isSourceIP,
           bool noResolveIP);
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::kSrcIPSuffix : constant::RuleType::kIPSuffix;
  }

 private:
  std::array<uint8_t, 16> ipBytes_{};
  size_t ipLen_ = 0;
  int bits_ = 0;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

// Parses like NewIPCIDR; failure is ErrPayload.
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSourceIP,
                                              bool noResolveIP);

}  // namespace veltrane::rules::common
