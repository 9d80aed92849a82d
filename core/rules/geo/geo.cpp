#include "core/rules/geo/geo.h"

#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/log/log.h"

#include <algorithm>

namespace veltrane::rules::geo {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

const netip::IPAddr& Address(constant::Metadata& m, const constant::RuleMatchHelper& h, bool isSource,
                             bool noResolve) {
  if (!noResolve && !isSource && h.ResolveIP) h.ResolveIP();
  return isSource ? m.SrcIP : m.DstIP;
}

bool Holds(const std::vector<std::string>& codes, const std::string& c) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

std::vector<std::string> LookupCodes(const netip::IPAddr& ip) {
  return mmdb::IPInstance().LookupCode(std::span<const uint8_t>(ip.data(), ip.size()));
}

}  // namespace

bool IsLocalAddress(const netip::IPAddr& ip) {
  const netip::IPAddr u = ip.Unmap();
  return u.IsPrivate() || u.IsLoopback() || u.IsMulticast() || u.IsLinkLocalUnicast() || ip.IsUnspecified();
}

size_t GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m ? static_cast<size_t>((*m)->Count()) : 0;
}

Result<geodata::router::IPRangeMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Error::New("not geodata mode");
  return geodata::LoadGeoIPMatcher(country_);
}

bool GEOIP::inCountry(const netip::IPAddr& ip) const {
  if (geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  return Holds(LookupCodes(ip), country_);
}

constant::RuleMatch GEOIP::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  const netip::IPAddr& ip = Address(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {};
  auto answer = [&](bool matched) { return matched ? constant::RuleMatch{true, adapter_} : constant::RuleMatch{}; };
  if (country_ == "lan") return answer(IsLocalAddress(ip));
  std::optional<std::vector<std::string>>& codes = isSourceIP_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (geodata::GeodataMode()) {
    if (codes && Holds(*codes, country_)) return answer(true);
    auto m = GetIPMatcher();
    if (!m || !(*m)->Match(ip)) return {};
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return answer(true);
  }
  // One lookup per end serves every later GEOIP rule of the connection.
  if (!codes) codes = LookupCodes(ip);
  return answer(Holds(*codes, country_));
}

bool GEOIP::MatchIp(const netip::IPAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLocalAddress(ip);
  return inCountry(ip);
}

bool FallbackFilterView::MatchIp(const netip::IPAddr& ip) const {
  if (!ip.IsValid() || IsLocalAddress(ip)) return false;
  if (rule_->Payload() == "lan") return true;
  if (geodata::GeodataMode()) {
    auto m = rule_->GetIPMatcher();
    return m && !(*m)->Match(ip);
  }
  return !Holds(LookupCodes(ip), rule_->Payload());
}

std::shared_ptr<FallbackFilterView> GEOIP::DnsFallbackFilter() {
  return std::make_shared<FallbackFilterView>(shared_from_this());
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSourceIP,
                                        bool noResolveIP) {
  auto rule = std::make_shared<GEOIP>(Lower(country), std::string(adapter), noResolveIP, isSourceIP);
  if (rule->Payload() == "lan") return rule;
  if (Error e = geodata::InitGeoIP()) {
    log::Errorln("can't initial GeoIP: {}", e.Message());
    return e;
  }
  if (geodata::GeodataMode()) {
    auto m = geodata::LoadGeoIPMatcher(rule->Payload());
    if (!m) return Error::WithCause("[GeoIP] " + m.error().Message(), m.error());
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", rule->Payload(), adapter, (*m)->Count());
  }
  return rule;
}

size_t GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? static_cast<size_t>((*m)->Count()) : 0;
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  return geodata::LoadGeoSiteMatcher(country_);
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(domain);
}

constant::RuleMatch GEOSITE::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  return MatchDomain(metadata.RuleHost()) ? constant::RuleMatch{true, adapter_} : constant::RuleMatch{};
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (Error e = geodata::InitGeoSite()) {
    log::Errorln("can't initial GeoSite: {}", e.Message());
    return e;
  }
  auto rule = std::make_shared<GEOSITE>(std::string(country), std::string(adapter));
  auto m = rule->GetDomainMatcher();
  if (!m) return Error::WithCause("load GeoSite data error, " + m.error().Message(), m.error());
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, (*m)->Count());
  return rule;
}

constant::RuleMatch ASN::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  const netip::IPAddr& ip = Address(metadata, helper, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {};
  auto [number, org] = mmdb::ASNInstance().LookupASN(std::span<const uint8_t>(ip.data(), ip.size()));
  (isSourceIP_ ? metadata.SrcIPASN : metadata.DstIPASN) = number + " " + org;
  return number == asn_ ? constant::RuleMatch{true, adapter_} : constant::RuleMatch{};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSourceIP,
                                      bool noResolveIP) {
  if (Error e = geodata::InitASN()) {
    log::Errorln("can't initial ASN: {}", e.Message());
    return e;
  }
  return std::make_shared<ASN>(std::string(asn), std::string(adapter), noResolveIP, isSourceIP);
}

}  // namespace veltrane::rules::geo
