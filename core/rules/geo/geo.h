// Rules that match by data files: GEOIP by the country of an address,
// GEOSITE by membership of the host in a GeoSite list, and IP-ASN by the
// autonomous system of an address. They hold no matcher of their own:
// every match asks the geodata caches or the MaxMind readers, so replaced
// files take effect once those are cleared or reloaded. GEOIP and GEOSITE
// also serve the DNS settings as address and domain matchers.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/geodata/router/condition.h"
#include "core/constant/rule.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::rules::geo {

// The "lan" addresses: private, loopback, multicast and link-local
// (IPv4-mapped ones by their IPv4 address), and exactly 0.0.0.0 or ::.
bool IsLocalAddress(const netip::IPAddr& ip);

class GEOIP final : public constant::RuleGroup,
                    public constant::IpMatcher,
                    public std::enable_shared_from_this<GEOIP> {
 public:
  GEOIP(std::string country, std::string adapter, bool noResolveIP, bool isSourceIP)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP) {}

  std::string Adapter() const override { return adapter_; }
  size_t GetRecodeSize() const override;
  // Records the codes it learns in the connection's SrcGeoIP or DstGeoIP.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::kSrcGeoIP : constant::RuleType::kGeoIP;
  }
  // Whether the address is of the country; touches no record.
  bool MatchIp(const netip::IPAddr& ip) const override;
  // "not geodata mode" when GeoIP data comes from the MaxMind database.
  Result<geodata::router::IPRangeMatcherPtr> GetIPMatcher() const;
  // The view the DNS fallback filter uses (see FallbackFilterView).
  std::shared_ptr<class FallbackFilterView> DnsFallbackFilter();

 private:
  bool inCountry(const netip::IPAddr& ip) const;

  std::string country_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// A GEOIP rule seen by the DNS fallback filter: MatchIp is true for a
// public address outside the country (false for local addresses and when
// the data cannot be had); the rest is the rule's.
class FallbackFilterView final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  explicit FallbackFilterView(std::shared_ptr<GEOIP> rule) : rule_(std::move(rule)) {}
  std::string Adapter() const override { return rule_->Adapter(); }
  size_t GetRecodeSize() const override { return rule_->GetRecodeSize(); }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    return rule_->Match(m, h);
  }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  bool MatchIp(const netip::IPAddr& ip) const override;

 private:
  std::shared_ptr<GEOIP> rule_;
};

// Fails with the geodata layer's errors (logged as "can't initial GeoIP:
// %s"), or "[GeoIP] %w" when the country's matcher cannot be built.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSourceIP,
                                        bool noResolveIP);

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  size_t GetRecodeSize() const override;
  // Against the sniffed host when there is one, else the host.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kGeoSite; }
  bool MatchDomain(std::string_view domain) const override;
  Result<geodata::router::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
};

// Fails with the geodata layer's errors (logged as "can't initial GeoSite:
// %s") or "load GeoSite data error, %w".
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

class ASN final : public constant::Rule {
 public:
  ASN(std::string asn, std::string adapter, bool noResolveIP, bool isSourceIP)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP) {}
  std::string Adapter() const override { return adapter_; }
  // Stores "<number> <organisation>" in SrcIPASN or DstIPASN on every
  // evaluation; matches when the number equals the payload exactly.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::kSrcIPASN : constant::RuleType::kIPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSourceIP,
                                      bool noResolveIP);

}  // namespace veltrane::rules::geo
