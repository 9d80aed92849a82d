// The matchers built from geodata records: domain matchers for GeoSite
// lists (succinct set plus keyword and regular-expression matchers, or the
// MPH group) and IP matchers for GeoIP countries, with their negations.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/component/geodata/router/config.h"

#include <memory>
#include <vector>

namespace veltrane::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of records the matcher was built from.
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPRangeMatcher {
 public:
  virtual ~IPRangeMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const netip::IPAddr& ip) const = 0;
};
using IPRangeMatcherPtr = std::shared_ptr<const IPRangeMatcher>;

// Domain and Full records go into a succinct set (the name matched as
// given), Plain ones become case-sensitive keywords and Regex ones regular
// expressions; records of another type are skipped.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// The MPH group; the name is lower-cased before matching. A type outside
// the four fails with "unsupported domain type %v".
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
// Fails with "error when loading GeoIP: invalid IP: %s" for an address that
// is neither 4 nor 16 bytes, and "error when loading GeoIP: %w" around the
// set's refusal of a prefix.
Result<IPRangeMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);

// The opposite answers; Count forwards.
DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr m);
IPRangeMatcherPtr NewNotIPMatcher(IPRangeMatcherPtr m);

}  // namespace veltrane::geodata::router
