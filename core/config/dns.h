// The dns and hosts sections: name-server addresses, per-domain policies,
// the lists of domain and address patterns that become matchers, the
// fake-IP pools and filter, and the static hosts table.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/orderedmap/orderedmap.h"
#include "core/common/yaml/value.h"
#include "core/component/fakeip/fakeip.h"
#include "core/component/resolver/hosts/hosts.h"
#include "core/config/sections.h"
#include "core/constant/rule.h"
#include "core/dns/client.h"
#include "core/dns/resolver.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::structure {
template <typename T>
class Record;
}  // namespace veltrane::structure

namespace veltrane::config {

// Keys in the order they were written; values are one address or a list.
using PolicyMap = orderedmap::OrderedMap<std::string, yaml::Value>;

using DomainMatchers = std::vector<std::shared_ptr<constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<constant::IpMatcher>>;

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  static void Describe(structure::Record<RawFallbackFilter>& r);
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  int64_t IPv6Timeout = 100;  // unsigned; checked by CheckRawDNS
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer{"https://cloudflare-dns.com/dns-query", "tls://9.9.9.9:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int64_t ListenRoutingMark = 0;
  std::string EnhancedMode = "redir-host";
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  std::string FakeIPFilterMode = "blacklist";
  int64_t FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver{"9.9.9.9", "149.112.112.112", "1.1.1.1", "8.8.8.8"};
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Mappings keep the order their keys were written in.
  yaml::Value NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  yaml::Value ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;

  // Filled by CheckRawDNS from the words and mappings above.
  constant::DNSMode EnhancedModeValue = constant::DNSMode::kRedirHost;
  constant::FilterMode FakeIPFilterModeValue = constant::FilterMode::kBlacklist;
  PolicyMap NameServerPolicyValue, ProxyServerNameserverPolicyValue;

  static void Describe(structure::Record<RawDNS>& r);
};

// Reads the section's two enumeration words ("invalid mode") and the two
// policy mappings, and checks that ipv6-timeout is not negative.
Error CheckRawDNS(RawDNS& raw);

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  IpMatchers FallbackIPFilter;
  DomainMatchers FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int64_t ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::kNormal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::optional<netip::Prefix> FakeIPRange;
  fakeip::PoolPtr FakeIPPool;
  std::optional<netip::Prefix> FakeIPRange6;
  fakeip::PoolPtr FakeIPPool6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// "system" and bare addresses into URL form.
std::string ParsePureDNSServer(std::string_view server);
// host:port, with defaultPort when the port is missing.
Result<std::string> HostWithDefaultPort(std::string_view hostport, std::string_view defaultPort);

// One record per distinct address, in order.
Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3);
// Policy keys to one address or a list of them, in the mapping's order.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const PolicyMap& policies, std::string_view label,
                                                       const RuleProviderTable& ruleProviders, bool respectRules,
                                                       bool preferH3);
// Pattern lists into matchers: GeoSite, GeoIP and rule-set entries each make
// their own; plain patterns go into one set, appended last.
Result<DomainMatchers> ParseDomain(const std::vector<std::string>& entries, std::string_view label,
                                   const RuleProviderTable& ruleProviders);
Result<IpMatchers> ParseIPCIDR(const std::vector<std::string>& entries, std::string_view label,
                               const RuleProviderTable& ruleProviders);

// fake-ip-filter lines in rule mode.
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& ruleProviders);

// storeFakeIP keeps the pools' mappings in the cache file.
Result<DNS> ParseDNS(const RawDNS& raw, bool storeFakeIP, const RuleProviderTable& ruleProviders);

// The hosts mapping (null or a mapping of name to a text or list of texts).
Result<resolver::hosts::HostsPtr> ParseHosts(const yaml::Value& hosts,
                                             const resolver::hosts::LanAddrsFunc& lan = resolver::hosts::LanAddresses);

}  // namespace veltrane::config
