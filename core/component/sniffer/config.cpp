#include "core/component/sniffer/config.h"

#include "core/common/structure/structure.h"
#include "core/log/log.h"


namespace veltrane::sniffer {
namespace {

struct RawSniffingRecord {
  std::vector<std::string> ports;
  std::optional<bool> overrideDest;
  static void Describe(structure::Record<RawSniffingRecord>& r) {
    r.Field("Ports", &RawSniffingRecord::ports, R"(yaml:"ports,omitempty")");
    r.Field("OverrideDest", &RawSniffingRecord::overrideDest, R"(yaml:"override-destination,omitempty")");
  }
};

struct RawSnifferRecord {

  std::map<std::string, RawSniffingRecord> sniff;
  static void Describe(structure::Record<RawSnifferRecord>& r) {
    r.Field("Enable", &RawSnifferRecord::enable, R"(yaml:"enable,omitempty")");
    r.Field("OverrideDest", &RawSnifferRecord::overrideDest, R"(yaml:"override-destination,omitempty")");
    r.Field("Sniffing", &RawSnifferRecord::sniffing, R"(yaml:"sniffing,omitempty")");
    r.Field("ForceDomain", &RawSnifferRecord::forceDomain, R"(yaml:"force-domain,omitempty")");
    r.Field("SkipSrcAddress", &RawSnifferRecord::skipSrc, R"(yaml:"skip-src-address,omitempty")");
    r.Field("SkipDstAddress", &RawSnifferRecord::skipDst, R"(yaml:"skip-dst-address,omitempty")");
    r.Field("SkipDomain", &RawSnifferRecord::skipDomain, R"(yaml:"skip-domain,omitempty")");
    r.Field("Ports", &RawSnifferRecord::ports, R"(yaml:"port-whitelist,omitempty")");
    r.Field("ForceDnsMapping", &RawSnifferRecord::forceDnsMapping, R"(yaml:"force-dns-mapping,omitempty")");
    r.Field("ParsePureIp", &RawSnifferRecord::parsePureIp, R"(yaml:"parse-pure-ip,omitempty")");
    r.Field("Sniff", &RawSnifferRecord::sniff, R"(yaml:"sniff,omitempty")");
  }
  bool enable = false;
  bool overrideDest = true;
  std::vector<std::string> sniffing, forceDomain, skipSrc, skipDst, skipDomain, ports;
  bool forceDnsMapping = true;
  bool parsePureIp = true;
};

Result<PortRanges> ReadPorts(const std::vector<std::string>& items) {
  auto r = utils::NewUnsignedRangesFromList<uint16_t>(items);
  if (!r) return r.error();
  return r->Items();
}

}  // namespace

Result<RawSniffer> DecodeRawSniffer(const yaml::Value& section) {
  RawSnifferRecord rec;
  // Port lists are written as numbers as often as as texts.
  structure::Decoder d({.TagKey = "yaml", .WeakTyping = true});
  if (Error err = d.Decode(section, &rec)) return err;
  RawSniffer raw;
  raw.Enable = rec.enable;
  raw.OverrideDest = rec.overrideDest;
  raw.Sniffing = std::move(rec.sniffing);
  raw.ForceDomain = std::move(rec.forceDomain);
  raw.SkipSrcAddress = std::move(rec.skipSrc);
  raw.SkipDstAddress = std::move(rec.skipDst);
  raw.SkipDomain = std::move(rec.skipDomain);
  raw.Ports = std::move(rec.ports);
  raw.ForceDnsMapping = rec.forceDnsMapping;
  raw.ParsePureIp = rec.parsePureIp;
  for (auto& [k, v] : rec.sniff) raw.Sniff[k] = RawSniffingConfig{std::move(v.ports), v.overrideDest};
  return raw;
}

Result<Config> ParseSniffer(const RawSniffer& raw, const MatcherParsers& parsers) {
  Config c;
  c.Enable = raw.Enable;
  c.ForceDnsMapping = raw.ForceDnsMapping;
  c.ParsePureIp = raw.ParsePureIp;
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = ReadPorts(entry.Ports);
      if (!ports) return ports.error();
      auto t = TypeFromName(name);
      if (!t) return Error::Format("not find the sniffer[{}]", name);
      c.Sniffers[*t] = SnifferConfig{entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = ReadPorts(raw.Ports);
    if (!ports) return ports.error();
    for (const auto& name : raw.Sniffing) {
      auto t = TypeFromName(name);
      if (!t) return Error::Format("not find the sniffer[{}]", name);
      c.Sniffers[*t] = SnifferConfig{raw.OverrideDest, *ports};
    }
  }
  if (parsers.Domain) {
    auto force = parsers.Domain(raw.ForceDomain, "sniffer.force-domain");
    if (!force) return force.error();
    c.ForceDomain = std::move(*force);
  }
  if (parsers.IPCIDR) {
    auto src = parsers.IPCIDR(raw.SkipSrcAddress, "sniffer.skip-src-address");
    if (!src) return Error::WithCause(fmt::format("error in skip-src-address, error:{}", src.error()), src.error());
    c.SkipSrcAddress = std::move(*src);
    auto dst = parsers.IPCIDR(raw.SkipDstAddress, "sniffer.skip-dst-address");
    if (!dst) return Error::WithCause(fmt::format("error in skip-dst-address, error:{}", dst.error()), dst.error());
    c.SkipDstAddress = std::move(*dst);
  }
  if (parsers.Domain) {
    auto skip = parsers.Domain(raw.SkipDomain, "sniffer.skip-domain");
    if (!skip) return skip.error();
    c.SkipDomain = std::move(*skip);
  }
  return c;
}

}  // namespace veltrane::sniffer
