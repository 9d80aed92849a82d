// The `sniffer` section of the configuration as the dispatcher's Config.
#pragma once

#include "core/common/yaml/value.h"
#include "core/component/sniffer/dispatcher.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sniffer {

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;  // port-whitelist
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::map<std::string, RawSniffingConfig> Sniff;
};

// The configuration's readers of domain and address lists (patterns, GeoSite
// or GeoIP codes, rule-set references), called with the list and its label.
struct MatcherParsers {
  std::function<Result<DomainMatchers>(const std::vector<std::string>&, std::string_view)> Domain;
  std::function<Result<IpMatchers>(const std::vector<std::string>&, std::string_view)> IPCIDR;
};

// Decodes the section (null gives the defaults).
Result<RawSniffer> DecodeRawSniffer(const yaml::Value& section);
Result<Config> ParseSniffer(const RawSniffer& raw, const MatcherParsers& parsers);

}  // namespace veltrane::sniffer
