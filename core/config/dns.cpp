#include "core/config/dns.h"

#include "core/adapter/outbound/vpn/frame.h"

#include "core/common/structure/structure.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/component/cidr/ipcidr_set.h"
#include "core/component/trie/domain_trie.h"
#include "core/component/trie/succinct/domain_set.h"
#include "core/log/log.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"

#include <tuple>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace veltrane::config {

void RawFallbackFilter::Describe(structure::Record<RawFallbackFilter>& r) {
  using S = RawFallbackFilter;
  r.Field("GeoIP", &S::GeoIP, R"(yaml:"geoip,omitempty")");
  r.Field("GeoIPCode", &S::GeoIPCode, R"(yaml:"geoip-code,omitempty")");
  r.Field("IPCIDR", &S::IPCIDR, R"(yaml:"ipcidr,omitempty")");
  r.Field("Domain", &S::Domain, R"(yaml:"domain,omitempty")");
  r.Field("GeoSite", &S::GeoSite, R"(yaml:"geosite,omitempty")");
}

void RawDNS::Describe(structure::Record<RawDNS>& r) {
  using S = RawDNS;
  r.Field("Enable", &S::Enable, R"(yaml:"enable,omitempty")");
  r.Field("PreferH3", &S::PreferH3, R"(yaml:"prefer-h3,omitempty")");
  r.Field("IPv6", &S::IPv6, R"(yaml:"ipv6,omitempty")");
  r.Field("IPv6Timeout", &S::IPv6Timeout, R"(yaml:"ipv6-timeout,omitempty")");
  r.Field("UseHosts", &S::UseHosts, R"(yaml:"use-hosts,omitempty")");
  r.Field("UseSystemHosts", &S::UseSystemHosts, R"(yaml:"use-system-hosts,omitempty")");
  r.Field("RespectRules", &S::RespectRules, R"(yaml:"respect-rules,omitempty")");
  r.Field("NameServer", &S::NameServer, R"(yaml:"nameserver,omitempty")");
  r.Field("Fallback", &S::Fallback, R"(yaml:"fallback,omitempty")");
  r.Field("FallbackFilter", &S::FallbackFilter, R"(yaml:"fallback-filter,omitempty")");
  r.Field("FallbackLazyQuery", &S::FallbackLazyQuery, R"(yaml:"fallback-lazy-query,omitempty")");
  r.Field("Listen", &S::Listen, R"(yaml:"listen,omitempty")");
  r.Field("ListenRoutingMark", &S::ListenRoutingMark, R"(yaml:"listen-routing-mark,omitempty")");
  r.Field("EnhancedMode", &S::EnhancedMode, R"(yaml:"enhanced-mode,omitempty")");
  r.Field("FakeIPRange", &S::FakeIPRange, R"(yaml:"fake-ip-range,omitempty")");
  r.Field("FakeIPRange6", &S::FakeIPRange6, R"(yaml:"fake-ip-range6,omitempty")");
  r.Field("FakeIPFilter", &S::FakeIPFilter, R"(yaml:"fake-ip-filter,omitempty")");
  r.Field("FakeIPFilterMode", &S::FakeIPFilterMode, R"(yaml:"fake-ip-filter-mode,omitempty")");
  r.Field("FakeIPTTL", &S::FakeIPTTL, R"(yaml:"fake-ip-ttl,omitempty")");
  r.Field("DefaultNameserver", &S::DefaultNameserver, R"(yaml:"default-nameserver,omitempty")");
  r.Field("CacheAlgorithm", &S::CacheAlgorithm, R"(yaml:"cache-algorithm,omitempty")");
  r.Field("CacheMaxSize", &S::CacheMaxSize, R"(yaml:"cache-max-size,omitempty")");
  r.Field("NameServerPolicy", &S::NameServerPolicy, R"(yaml:"nameserver-policy,omitempty")");
  r.Field("ProxyServerNameserver", &S::ProxyServerNameserver, R"(yaml:"proxy-server-nameserver,omitempty")");
  r.Field("ProxyServerNameserverPolicy", &S::ProxyServerNameserverPolicy,
          R"(yaml:"proxy-server-nameserver-policy,omitempty")");
  r.Field("DirectNameServer", &S::DirectNameServer, R"(yaml:"direct-nameserver,omitempty")");
  r.Field("DirectNameServerFollowPolicy", &S::DirectNameServerFollowPolicy,
          R"(yaml:"direct-nameserver-follow-policy,omitempty")");
}

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The codes or names of "prefix:a,b": the text between the first and the
// second colon, split at commas.
std::vector<std::string> PrefixedList(std::string_view entry) {
  std::string_view rest = entry.substr(entry.find(':') + 1);
  return SplitComma(rest.substr(0, rest.find(':')));
}

using DomainSetBuilder = trie::succinct::DomainSetBuilder;

std::shared_ptr<constant::DomainMatcher> Matcher(trie::succinct::DomainSetPtr set) {
  return std::const_pointer_cast<trie::succinct::DomainSet>(std::move(set));
}

// Plain prefixes of a list.
class IPSet final : public constant::IpMatcher {
 public:
  Error Insert(std::string_view text) { return set_.AddIpCidrForString(text); }
  bool Empty() const { return set_.IsEmpty(); }
  void Merge() { set_.Merge(); }
  bool MatchIp(const netip::IPAddr& ip) const override { return set_.MatchIp(ip.Unmap()); }

 private:
  cidr::IpCidrSet set_;
};

constant::RuleMatchHelper NoLookups() {
  return constant::RuleMatchHelper{[] {}, [] {}, [](std::string_view) { return false; }};
}

// A GeoSite rule asked about a name alone.
class RuleDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit RuleDomainMatcher(constant::RulePtr rule) : rule_(std::move(rule)) {}
  bool MatchDomain(std::string_view domain) const override {
    constant::Metadata m;
    m.Host = std::string(domain);
    return rule_->Match(m, NoLookups()).Matched;
  }

 private:
  constant::RulePtr rule_;
};

// A GeoIP rule asked about an address alone; with outside, the answer is
// whether a valid, non-LAN address lies outside the rule's country.
class RuleIpMatcher final : public constant::IpMatcher {
 public:
  RuleIpMatcher(constant::RulePtr rule, bool outside) : rule_(std::move(rule)), outside_(outside) {}
  bool MatchIp(const netip::IPAddr& ip) const override {
    constant::Metadata m;
    m.DstIP = ip.Unmap();
    if (outside_) {
      if (!m.DstIP.IsValid() || m.DstIP.IsPrivate() || m.DstIP.IsLoopback() || m.DstIP.IsLinkLocalUnicast() ||
          m.DstIP.IsUnspecified()) {
        return false;
      }
      return !rule_->Match(m, NoLookups()).Matched;
    }
    return rule_->Match(m, NoLookups()).Matched;
  }

 private:
  constant::RulePtr rule_;
  bool outside_;
};

// A rule provider asked about a destination name or address; names are
// never resolved.
class RuleSetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  explicit RuleSetMatcher(constant::provider::RuleProviderPtr provider) : provider_(std::move(provider)) {}
  bool MatchDomain(std::string_view domain) const override {
    constant::Metadata m;
    m.Host = std::string(domain);
    return provider_->Match(m, NoLookups());
  }
  bool MatchIp(const netip::IPAddr& ip) const override {
    constant::Metadata m;
    m.DstIP = ip.Unmap();
    return provider_->Match(m, NoLookups());
  }

 private:
  constant::provider::RuleProviderPtr provider_;
};

// GeoSite and GeoIP data come from the rule parser's registry.
Result<std::shared_ptr<constant::DomainMatcher>> geoSiteMatcherFor(const std::string& code) {
  auto rule = rules::ParseRule("GEOSITE", code, "", {}, nullptr);
  if (!rule) return rule.error();
  return std::shared_ptr<constant::DomainMatcher>(std::make_shared<RuleDomainMatcher>(*rule));
}

Result<std::shared_ptr<constant::IpMatcher>> geoIPMatcherFor(const std::string& code, bool outside) {
  static const std::vector<std::string> kNoResolve{"no-resolve"};
  auto rule = rules::ParseRule("GEOIP", Lower(code), "", kNoResolve, nullptr);
  if (!rule) return rule.error();
  return std::shared_ptr<constant::IpMatcher>(std::make_shared<RuleIpMatcher>(*rule, outside));
}

Result<std::shared_ptr<RuleSetMatcher>> ParseRuleSet(const std::string& name, const RuleProviderTable& providers,
                                                     constant::provider::RuleBehavior want) {
  using constant::provider::RuleBehavior;
  auto it = providers.find(name);
  if (it == providers.end()) return Error::Format("not found rule-set: {}", name);
  RuleBehavior b = it->second->Behavior();
  bool domain = want == RuleBehavior::kDomain;
  if (b == (domain ? RuleBehavior::kIPCIDR : RuleBehavior::kDomain)) {
    return Error::Format("rule provider type error, expect {},actual {}", domain ? "domain" : "ipcidr",
                         constant::provider::String(b));
  }
  if (b == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain {} rule", name, constant::provider::String(b),
                domain ? "domain" : "ip");
  }
  return std::make_shared<RuleSetMatcher>(it->second);
}

// What a name-server address reads as: scheme, user information, host
// (with its port), path and fragment; the query is dropped.
struct ServerURL {
  std::string scheme, user, host, path, fragment;
};

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      size_t n = std::min<size_t>(3, s.size() - i);
      return Error::Format("invalid URL escape {}", textfmt::Quote(s.substr(i, n)));
    }
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    i += 2;
  }
  return out;
}

Result<ServerURL> ParseServerURL(std::string_view raw) {
  auto fail = [&](std::string why) { return Error::Format("parse {}: {}", textfmt::Quote(raw), why); };
  ServerURL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return fail(frag.error().Message());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
    return fail("missing protocol scheme");
  }
  for (char c : rest.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.scheme = Lower(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") {
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.user = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // An optional port after the host must be digits.
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    port = authority.substr(end + 1);
    if (!port.empty() && port[0] != ':') return fail(fmt::format("invalid port {} after host", textfmt::Quote(port)));
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(fmt::format("invalid port {} after host", textfmt::Quote(port)));
      }
    }
  }
  u.host = std::string(authority);
  return u;
}

// The host part without its port (brackets removed).
std::string Hostname(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(host.substr(0, host.rfind(':')));
}

bool IsIP(std::string_view s) { return netip::IPAddr::Parse(s).has_value(); }

// The default servers resolve the others' host names, so they must be
// addresses.
bool IsPureIPServer(const dns::NameServer& ns) {
  if (ns.Net == "system") return true;
  if (IsIP(ns.Addr)) return true;
  std::string_view host, port;
  if (netip::SplitHostPort(ns.Addr, host, port) && IsIP(host)) return true;
  auto u = ParseServerURL(ns.Addr);
  if (!u) return false;
  if (IsIP(u->host)) return true;
  return netip::SplitHostPort(u->host, host, port) && IsIP(host);
}

}  // namespace

Error CheckRawDNS(RawDNS& raw) {
  if (UnmarshalText(Lower(raw.EnhancedMode), raw.EnhancedModeValue)) return Error::New("invalid mode");
  if (UnmarshalText(Lower(raw.FakeIPFilterMode), raw.FakeIPFilterModeValue)) return Error::New("invalid mode");
  if (raw.IPv6Timeout < 0 || raw.IPv6Timeout > 0xffffffffLL) {
    return Error::Format("dns.ipv6-timeout: {} is out of range 0 to 4294967295", raw.IPv6Timeout);
  }
  const std::tuple<std::string_view, const yaml::Value&, PolicyMap&> policies[] = {
      {"dns.nameserver-policy", raw.NameServerPolicy, raw.NameServerPolicyValue},
      {"dns.proxy-server-nameserver-policy", raw.ProxyServerNameserverPolicy, raw.ProxyServerNameserverPolicyValue}};
  for (const auto& [key, node, out] : policies) {
    out = PolicyMap();
    if (node.IsNull()) continue;
    if (Error err = out.UnmarshalYAML(node)) return Error::Wrap(std::string(key), err);
  }
  return {};
}

std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::IPAddr::Parse(server)) {
    return ip->Is4() ? fmt::format("udp://{}", server) : fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

Result<std::string> HostWithDefaultPort(std::string_view hostport, std::string_view defaultPort) {
  std::string_view host, port;
  std::string err;
  std::string withPort;
  if (!netip::SplitHostPort(hostport, host, port, &err)) {
    if (err.size() < 23 || err.compare(err.size() - 23, 23, "missing port in address") != 0) {
      return Error::New(err);
    }
    withPort = fmt::format("{}:{}", hostport, defaultPort);
    if (!netip::SplitHostPort(withPort, host, port, &err)) return Error::New(err);
  }
  return netip::JoinHostPort(host, port);
}

namespace {
// The VPN outbounds' dns keys follow the DNS section's rules.
[[maybe_unused]] const bool kVPNNameServers = [] {
  adapter::outbound::vpn::SetNameServerParser(
      [](const std::vector<std::string>& servers) { return ParseNameServer(servers, false, false); });
  return true;
}();
}  // namespace

Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    std::string server = ParsePureDNSServer(servers[idx]);
    auto u = ParseServerURL(server);
    if (!u) return Error::Format("DNS NameServer[{}] format error: {}", idx, u.error().Message());

    dns::NameServer ns;
    if (!u->fragment.empty()) {
      size_t start = 0;
      for (;;) {
        size_t amp = u->fragment.find('&', start);
        std::string piece = u->fragment.substr(start, amp - start);
        if (size_t eq = piece.find('='); eq != std::string::npos) {
          ns.Params[piece.substr(0, eq)] = piece.substr(eq + 1);
        } else {
          ns.ProxyName = piece;
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }

    auto formatError = [&](const std::string& why) {
      return Error::Format("DNS NameServer[{}] format error: {}", idx, why);
    };
    auto hostPort = [&](std::string_view defaultPort) -> Error {
      auto addr = HostWithDefaultPort(u->host, defaultPort);
      if (!addr) return formatError(addr.error().Message());
      ns.Addr = std::move(*addr);
      return {};
    };
    auto rebuilt = [&](std::string_view defaultPort) -> Error {
      auto addr = HostWithDefaultPort(u->host, defaultPort);
      if (!addr) return formatError(addr.error().Message());
      ns.Addr = fmt::format("{}://{}{}{}", u->scheme, u->user.empty() ? "" : u->user + "@", *addr, u->path);
      return {};
    };
    const std::string& scheme = u->scheme;
    Error err;
    if (scheme == "udp") {
      err = hostPort("53");
    } else if (scheme == "tcp") {
      ns.Net = "tcp";
      err = hostPort("53");
    } else if (scheme == "tls") {
      ns.Net = "tls";
      err = hostPort("853");
    } else if (scheme == "https") {
      ns.Net = "https";
      err = rebuilt("443");
    } else if (scheme == "http") {
      ns.Net = "https";
      err = rebuilt("80");
    } else if (scheme == "quic") {
      ns.Net = "quic";
      err = hostPort("853");
    } else if (scheme == "dhcp") {
      // An interface name need not be a valid host: taken as written.
      std::string rest = server.substr(server.find("://") + 3);
      ns.Addr = rest.substr(0, rest.find('#'));
      ns.Net = "dhcp";
      if (ns.Addr == "system") {
        ns.Net = "system";
        ns.Addr.clear();
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      static const char* kCodes[] = {"success", "format_error", "server_failure", "name_error", "not_implemented",
                                     "refused"};
      std::string code = Hostname(u->host);
      if (std::find(std::begin(kCodes), std::end(kCodes), code) == std::end(kCodes)) {
        err = formatError(fmt::format("unsupported RCode type: {}", code));
      }
      ns.Net = "rcode";
      ns.Addr = code;
    } else if (scheme == "easytier" || scheme == "et") {
      ns.Net = "easytier";
      ns.Addr = Hostname(u->host);
      if (ns.Addr.empty()) err = formatError("missing EasyTier proxy name");
    } else if (scheme == "tailscale" || scheme == "ts") {
      ns.Net = "tailscale";
      ns.Addr = Hostname(u->host);
      if (ns.Addr.empty()) err = formatError("missing Tailscale proxy name");
    } else {
      return Error::Format("DNS NameServer[{}] unsupport scheme: {}", idx, scheme);
    }
    if (err) return err;

    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = preferH3;
    bool dup = std::any_of(out.begin(), out.end(), [&](const dns::NameServer& o) { return o.Equal(ns); });
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<dns::Policy>> ParseNameServerPolicy(const PolicyMap& policies, std::string_view label,
                                                       const RuleProviderTable& ruleProviders, bool respectRules,
                                                       bool preferH3) {
  std::vector<dns::Policy> out;
  for (const auto& [key, value] : policies) {
    auto servers = utils::ToStringSlice(value);
    if (!servers) return servers.error();
    auto nameservers = ParseNameServer(*servers, respectRules, preferH3);
    if (!nameservers) return nameservers.error();
    std::vector<std::string> domains;
    if (key.find(',') != std::string::npos) {
      for (std::string_view prefix : {std::string_view("geosite:"), std::string_view("rule-set:")}) {
        if (!domains.empty()) break;
        if (!HasPrefixFold(key, prefix)) continue;
        for (const std::string& item : PrefixedList(key)) domains.push_back(std::string(prefix) + item);
      }
      if (domains.empty()) domains = SplitComma(key);
    } else {
      domains.push_back(key);
    }
    for (std::string& d : domains) out.push_back(dns::Policy{std::move(d), nullptr, *nameservers});
  }
  for (size_t i = 0; i < out.size(); ++i) {
    dns::Policy& p = out[i];
    if (HasPrefixFold(p.Domain, "rule-set:")) {
      auto m = ParseRuleSet(p.Domain.substr(9), ruleProviders, constant::provider::RuleBehavior::kDomain);
      if (!m) return m.error();
      p.Matcher = *m;
      p.Domain.clear();
    } else if (HasPrefixFold(p.Domain, "geosite:")) {
      auto m = geoSiteMatcherFor(p.Domain.substr(8));
      if (!m) return m.error();
      p.Matcher = *m;
      p.Domain.clear();
    } else if (auto valid = trie::ValidAndSplitDomain(p.Domain); !valid) {
      return Error::Wrap(fmt::format("{}[{}]", label, i), valid.error());
    }
  }
  return out;
}

namespace {

// parseDomain with a domain set that may already hold entries.
Result<DomainMatchers> ParseDomainInto(const std::vector<std::string>& entries, DomainSetBuilder& set,
                                       std::string_view label, const RuleProviderTable& ruleProviders) {
  DomainMatchers out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (HasPrefixFold(entry, "geosite:")) {
      for (const std::string& code : PrefixedList(entry)) {
        auto m = geoSiteMatcherFor(code);
        if (!m) return Error::Wrap(fmt::format("{}[{}] {}", label, i, textfmt::Quote(entry)), m.error());
        out.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const std::string& name : PrefixedList(entry)) {
        auto m = ParseRuleSet(name, ruleProviders, constant::provider::RuleBehavior::kDomain);
        if (!m) return Error::Wrap(fmt::format("{}[{}] {}", label, i, textfmt::Quote(entry)), m.error());
        out.push_back(*m);
      }
    } else if (Error err = set.Insert(entry)) {
      return Error::Wrap(fmt::format("{}[{}]", label, i), err);
    }
  }
  if (!set.IsEmpty()) out.push_back(Matcher(set.Build()));
  return out;
}

}  // namespace

Result<DomainMatchers> ParseDomain(const std::vector<std::string>& entries, std::string_view label,
                                   const RuleProviderTable& ruleProviders) {
  DomainSetBuilder set;
  return ParseDomainInto(entries, set, label, ruleProviders);
}

Result<IpMatchers> ParseIPCIDR(const std::vector<std::string>& entries, std::string_view label,
                               const RuleProviderTable& ruleProviders) {
  IpMatchers out;
  auto set = std::make_shared<IPSet>();
  for (const std::string& entry : entries) {
    if (HasPrefixFold(entry, "geoip:")) {
      for (const std::string& code : PrefixedList(entry)) {
        auto m = geoIPMatcherFor(code, false);
        if (!m) return m.error();
        out.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const std::string& name : PrefixedList(entry)) {
        auto m = ParseRuleSet(name, ruleProviders, constant::provider::RuleBehavior::kIPCIDR);
        if (!m) return m.error();
        out.push_back(*m);
      }
    } else if (Error err = set->Insert(entry)) {
      return err;
    }
  }
  if (!set->Empty()) {
    set->Merge();
    out.push_back(set);
  }
  return out;
}

Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& ruleProviders) {
  using constant::RuleType;
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    std::string action = Lower(p.Target);
    if (action != "fake-ip" && action != "real-ip") {
      return Error::Format("dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'",
                           i, line, action);
    }
    if (p.Type == "RULE-SET") {
      auto it = ruleProviders.find(p.Payload);
      if (it == ruleProviders.end()) {
        return Error::Format("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", i, line, p.Payload);
      }
      auto b = it->second->Behavior();
      if (b == constant::provider::RuleBehavior::kIPCIDR) {
        return Error::Format("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical",
                             i, line, constant::provider::String(b));
      }
      if (b == constant::provider::RuleBehavior::kClassical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", p.Payload,
                    constant::provider::String(b));
      }
    }
    auto rule = rules::ParseRule(p.Type, p.Payload, action, p.Params, nullptr);
    if (!rule) return Error::Wrap(fmt::format("dns.fake-ip-filter[{}] [{}] error", i, line), rule.error());
    static const RuleType kAllowed[] = {RuleType::kDomain,         RuleType::kDomainSuffix, RuleType::kDomainKeyword,
                                        RuleType::kDomainRegex,    RuleType::kDomainWildcard, RuleType::kGeoSite,
                                        RuleType::kRuleSet,        RuleType::kMatch};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), (*rule)->RuleType()) == std::end(kAllowed)) {
      return Error::Format(
          "dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based rules allowed", i, line,
          p.Type);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

Result<DNS> ParseDNS(const RawDNS& raw, bool storeFakeIP, const RuleProviderTable& ruleProviders) {
  if (raw.Enable && raw.NameServer.empty()) {
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  }
  if (raw.RespectRules && raw.ProxyServerNameserver.empty()) {
    return Error::New("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }
  DNS d;
  d.Enable = raw.Enable;
  d.Listen = raw.Listen;
  d.ListenRoutingMark = raw.ListenRoutingMark;
  d.PreferH3 = raw.PreferH3;
  d.IPv6 = raw.IPv6;
  d.IPv6Timeout = static_cast<uint32_t>(raw.IPv6Timeout);
  d.UseHosts = raw.UseHosts;
  d.UseSystemHosts = raw.UseSystemHosts;
  d.EnhancedMode = raw.EnhancedModeValue;
  d.CacheAlgorithm = raw.CacheAlgorithm;
  d.CacheMaxSize = raw.CacheMaxSize;

  auto ns = ParseNameServer(raw.NameServer, raw.RespectRules, raw.PreferH3);
  if (!ns) return ns.error();
  d.NameServer = std::move(*ns);
  auto fb = ParseNameServer(raw.Fallback, raw.RespectRules, raw.PreferH3);
  if (!fb) return fb.error();
  d.Fallback = std::move(*fb);
  auto policy = ParseNameServerPolicy(raw.NameServerPolicyValue, "dns.nameserver-policy", ruleProviders,
                                      raw.RespectRules, raw.PreferH3);
  if (!policy) return policy.error();
  d.NameServerPolicy = std::move(*policy);
  auto proxyNS = ParseNameServer(raw.ProxyServerNameserver, false, raw.PreferH3);
  if (!proxyNS) return proxyNS.error();
  d.ProxyServerNameserver = std::move(*proxyNS);
  auto proxyPolicy = ParseNameServerPolicy(raw.ProxyServerNameserverPolicyValue, "dns.proxy-server-nameserver-policy",
                                           ruleProviders, false, raw.PreferH3);
  if (!proxyPolicy) return proxyPolicy.error();
  d.ProxyServerPolicy = std::move(*proxyPolicy);
  if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty()) {
    return Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  auto direct = ParseNameServer(raw.DirectNameServer, false, raw.PreferH3);
  if (!direct) return direct.error();
  d.DirectNameServer = std::move(*direct);
  d.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  if (raw.DefaultNameserver.empty()) return Error::New("default nameserver should have at least one nameserver");
  auto def = ParseNameServer(raw.DefaultNameserver, false, raw.PreferH3);
  if (!def) return def.error();
  d.DefaultNameserver = std::move(*def);
  for (const dns::NameServer& s : d.DefaultNameserver) {
    if (!IsPureIPServer(s)) return Error::New("default nameserver should be pure IP");
  }

  if (!raw.FakeIPRange.empty()) {
    auto p = ReadPrefix(raw.FakeIPRange);
    if (!p) return p.error();
    if (!p->Addr().Is4()) return Error::New("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = *p;
  }
  if (!raw.FakeIPRange6.empty()) {
    auto p = ReadPrefix(raw.FakeIPRange6);
    if (!p) return p.error();
    if (!p->Addr().Is6()) return Error::New("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = *p;
  }

  if (raw.EnhancedModeValue == constant::DNSMode::kFakeIP) {
    DomainSetBuilder set;
    if (raw.FakeIPFilterModeValue != constant::FilterMode::kRule) {
      // The fallback servers' own names must resolve to real addresses.
      for (const dns::NameServer& s : d.Fallback) {
        std::string host = s.Addr;
        if (auto u = ParseServerURL(s.Addr); u && !u->host.empty()) host = u->host;
        host = Hostname(host);
        if (host.empty() || IsIP(host)) continue;
        if (Error err = set.Insert(host)) log::Warnln("skip fallback nameserver in fake-ip filter: {}", err);
      }
    }
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Mode = raw.FakeIPFilterModeValue;
    if (raw.FakeIPFilterModeValue == constant::FilterMode::kRule) {
      auto rules = ParseFakeIPRules(raw.FakeIPFilter, ruleProviders);
      if (!rules) return rules.error();
      skipper->Rules = std::move(*rules);
    } else {
      auto host = ParseDomainInto(raw.FakeIPFilter, set, "dns.fake-ip-filter", ruleProviders);
      if (!host) return host.error();
      skipper->Host = std::move(*host);
    }
    d.FakeIPSkipper = skipper;
    d.FakeIPTTL = raw.FakeIPTTL;
    if (d.FakeIPRange) {
      auto pool = fakeip::Pool::New(*d.FakeIPRange, 1000, storeFakeIP);
      if (!pool) return pool.error();
      d.FakeIPPool = *pool;
    }
    if (d.FakeIPRange6) {
      auto pool = fakeip::Pool::New(*d.FakeIPRange6, 1000, storeFakeIP);
      if (!pool) return pool.error();
      d.FakeIPPool6 = *pool;
    }
    if (!d.FakeIPPool && !d.FakeIPPool6) {
      return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  if (!d.Fallback.empty()) {
    const RawFallbackFilter& f = raw.FallbackFilter;
    if (f.GeoIP) {
      auto m = geoIPMatcherFor(f.GeoIPCode, true);
      if (!m) return Error::WithCause(fmt::format("load GeoIP dns fallback filter error, {}", m.error()), m.error());
      d.FallbackIPFilter.push_back(*m);
    }
    if (!f.IPCIDR.empty()) {
      auto set = std::make_shared<IPSet>();
      for (size_t j = 0; j < f.IPCIDR.size(); ++j) {
        if (Error err = set->Insert(f.IPCIDR[j])) {
          return Error::Wrap(fmt::format("DNS FallbackIP[{}] format error", j), err);
        }
      }
      set->Merge();
      d.FallbackIPFilter.push_back(set);
    }
    if (!f.Domain.empty()) {
      DomainSetBuilder set;
      for (size_t j = 0; j < f.Domain.size(); ++j) {
        if (Error err = set.Insert(f.Domain[j])) {
          return Error::Wrap(fmt::format("DNS FallbackDomain[{}] format error", j), err);
        }
      }
      d.FallbackDomainFilter.push_back(Matcher(set.Build()));
    }
    if (!f.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (size_t j = 0; j < f.GeoSite.size(); ++j) {
        auto m = geoSiteMatcherFor(f.GeoSite[j]);
        if (!m) return Error::Wrap(fmt::format("DNS FallbackGeosite[{}] format error", j), m.error());
        d.FallbackDomainFilter.push_back(*m);
      }
    }
    d.FallbackLazyQuery = raw.FallbackLazyQuery;
  }
  return d;
}

Result<resolver::hosts::HostsPtr> ParseHosts(const yaml::Value& hosts, const resolver::hosts::LanAddrsFunc& lan) {
  std::vector<resolver::hosts::HostEntry> entries;
  if (hosts.IsMapping()) {
    for (const auto& [name, value] : hosts.AsMapping()) {
      auto values = utils::ToStringSlice(value);
      if (!values) return values.error();
      entries.push_back({name, std::move(*values)});
    }
  }
  return resolver::hosts::ParseHosts(entries, lan);
}

}  // namespace veltrane::config
