#include "core/component/geodata/router/condition.h"

#include "core/component/cidr/ipcidr_set.h"
#include "core/component/geodata/strmatcher/strmatcher.h"
#include "core/component/trie/domain.h"
#include "core/component/trie/succinct/domain_set.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace veltrane::geodata::router {

namespace {

class succinctDomainMatcher final : public DomainMatcher {
 public:
  bool ApplyDomain(std::string_view domain) const override {
    if (set && set->Has(domain)) return true;
    return std::any_of(otherMatchers.begin(), otherMatchers.end(),
                       [&](const strmatcher::MatcherPtr& m) { return m->Match(domain); });
  }
  int Count() const override { return count; }

  trie::succinct::DomainSetPtr set;
  std::vector<strmatcher::MatcherPtr> otherMatchers;
  int count = 0;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  bool ApplyDomain(std::string_view domain) const override { return matchers.MatchAny(trie::ToLower(domain)); }
  int Count() const override { return count; }

  strmatcher::MphMatcherGroup matchers{1};
  int count = 0;
};

class geoIPMatcher final : public IPRangeMatcher {
 public:
  int Count() const override { return count; }
  bool Match(const netip::IPAddr& ip) const override { return cidrSet.IsContain(ip); }

  cidr::IpCidrSet cidrSet;
  int count = 0;
};

class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class notIPMatcher final : public IPRangeMatcher {
 public:
  explicit notIPMatcher(IPRangeMatcherPtr m) : m_(std::move(m)) {}
  int Count() const override { return m_->Count(); }
  bool Match(const netip::IPAddr& ip) const override { return !m_->Match(ip); }

 private:
  IPRangeMatcherPtr m_;
};

// The kind a record type maps to; none outside the four.
std::optional<strmatcher::Type> Kind(int32_t t) {
  switch (t) {
    case Domain::Plain:
      return strmatcher::Type::kSubstr;
    case Domain::Regex:
      return strmatcher::Type::kRegex;
    case Domain::Domain_:
      return strmatcher::Type::kDomain;
    case Domain::Full:
      return strmatcher::Type::kFull;
    default:
      return std::nullopt;
  }
}

std::string RawIPText(const std::string& ip) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "?";
  for (unsigned char c : ip) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<succinctDomainMatcher>();
  m->count = static_cast<int>(domains.size());
  trie::succinct::DomainSetBuilder builder;
  for (const Domain& d : domains) {
    switch (d.type) {
      case Domain::Plain:
      case Domain::Regex: {
        auto one = strmatcher::New(*Kind(d.type), d.value);
        if (!one) return one.error();
        m->otherMatchers.push_back(std::move(*one));
        break;
      }
      case Domain::Domain_:
        if (Error e = builder.Insert("+." + d.value)) return e;
        break;
      case Domain::Full:
        if (Error e = builder.Insert(d.value)) return e;
        break;
      default:
        break;
    }
  }
  m->set = builder.Build();
  return DomainMatcherPtr(std::move(m));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<v2rayDomainMatcher>();
  for (const Domain& d : domains) {
    auto kind = Kind(d.type);
    if (!kind) return Error::Format("unsupported domain type {}", d.type);
    auto r = m->matchers.AddPattern(d.value, *kind);
    if (!r) return r.error();
  }
  m->matchers.Build();
  m->count = static_cast<int>(domains.size());
  return DomainMatcherPtr(std::move(m));
}

Result<IPRangeMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto m = std::make_shared<geoIPMatcher>();
  m->count = static_cast<int>(cidrs.size());
  for (const CIDR& c : cidrs) {
    netip::IPAddr ip;
    if (c.ip.size() == 4) {
      ip = netip::IPAddr::V4({static_cast<uint8_t>(c.ip[0]), static_cast<uint8_t>(c.ip[1]),
                              static_cast<uint8_t>(c.ip[2]), static_cast<uint8_t>(c.ip[3])});
    } else if (c.ip.size() == 16) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), c.ip.data(), 16);
      ip = netip::IPAddr::V6(b);
    } else {
      return Error::Format("error when loading GeoIP: invalid IP: {}", RawIPText(c.ip));
    }
    const int bits = c.prefix > 128 ? -1 : static_cast<int>(c.prefix);
    if (Error e = m->cidrSet.AddIpCidr(netip::Prefix(ip, bits))) return Error::Wrap("error when loading GeoIP", e);
  }
  m->cidrSet.Merge();
  return IPRangeMatcherPtr(std::move(m));
}

DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr m) { return std::make_shared<notDomainMatcher>(std::move(m)); }
IPRangeMatcherPtr NewNotIPMatcher(IPRangeMatcherPtr m) { return std::make_shared<notIPMatcher>(std::move(m)); }

}  // namespace veltrane::geodata::router
