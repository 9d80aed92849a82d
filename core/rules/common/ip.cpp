#include "core/rules/common/ip.h"

#include <cstring>

namespace veltrane::rules::common {

IPCIDROption WithIPCIDRSourceIP(bool b) {
  return [b](IPCIDR& r) { r.isSourceIP_ = b; };
}

IPCIDROption WithIPCIDRNoResolve(bool b) {
  return [b](IPCIDR& r) { r.noResolveIP_ = b; };
}

RuleMatch IPCIDR::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const netip::IPAddr& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  return Answer(ip.IsValid() && ipnet_.Contains(ip), adapter_);
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string_view adapter,
                                          std::initializer_list<IPCIDROption> opts) {
  auto prefix = netip::Prefix::Parse(s);
  if (!prefix) return ErrPayload;
  auto rule = std::make_shared<IPCIDR>(std::move(*prefix), std::string(adapter));
  for (const auto& o : opts) o(*rule);
  return rule;
}

IPSuffix::IPSuffix(const netip::IPAddr& ip, int bits, std::string payload, std::string adapter, bool isSourceIP,
                   bool noResolveIP)
    : ipLen_(ip.size()),
      bits_(bits),
      payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      isSourceIP_(isSourceIP),
      noResolveIP_(noResolveIP) {
  std::memcpy(ipBytes_.data(), ip.data(), ipLen_);
}

RuleMatch IPSuffix::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const netip::IPAddr& ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid() || ip.size() != ipLen_) return {};
  const uint8_t* addr = ip.data();
  size_t n = static_cast<size_t>(bits_ / 8);
  int r = bits_ % 8;
  size_t tail = ipLen_ - n;
  if (std::memcmp(addr + tail, ipBytes_.data() + tail, n) != 0) return {};
  if (r > 0) {
    uint8_t mask = static_cast<uint8_t>((1u << r) - 1);
    if ((addr[tail - 1] & mask) != (ipBytes_[tail - 1] & mask)) return {};
  }
  return Answer(true, adapter_);
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSourceIP,
                                              bool noResolveIP) {
  auto prefix = netip::Prefix::Parse(payload);
  if (!prefix) return ErrPayload;
  return std::make_shared<IPSuffix>(prefix->Addr(), prefix->Bits(), std::string(payload), std::string(adapter),
                                    isSourceIP, noResolveIP);
}

}  // namespace veltrane::rules::common
