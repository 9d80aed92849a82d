#include "core/config/config.h"
#include "core/component/age/age.h"

#include "core/common/structure/structure.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/geodata/geodata.h"
#include "core/config/general.h"
#include "core/constant/path.h"
#include "core/constant/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::config {

namespace {

// A YAML null on a list or mapping key empties it; on any other key the
// default stays. The decoder leaves every key alone on null, so the list
// and mapping keys are emptied here.
void ApplyNulls(const yaml::Mapping& doc, RawConfig& raw) {
  auto null_at = [&](std::string_view key) {
    const yaml::Value* v = doc.Find(key);
    return v != nullptr && v->IsNull();
  };
  if (null_at("authentication")) raw.Authentication.clear();
  if (null_at("skip-auth-prefixes")) raw.SkipAuthPrefixes.clear();
  if (null_at("lan-allowed-ips")) raw.LanAllowedIPs.clear();
  if (null_at("lan-disallowed-ips")) raw.LanDisAllowedIPs.clear();
  if (null_at("rules")) raw.Rule.clear();
  if (null_at("hosts")) raw.Hosts = yaml::Mapping{};
}

// A port outside 0-65535 would pass and leave its listener silently unopened.
Error CheckPort(std::string_view key, int64_t port) {
  if (port < 0 || port > 65535) return Error::Format("{}: {} is out of range 0 to 65535", key, port);
  return {};
}

// The port of a tunnel's "host:port" when it is a number.
Error CheckHostPort(std::string_view key, std::string_view hostport) {
  std::string_view host, port;
  if (!netip::SplitHostPort(hostport, host, port) || port.empty()) return {};
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc::result_out_of_range || value > 65535) {
    return Error::Format("{}: {} is out of range 0 to 65535", key, port);
  }
  return {};
}

}  // namespace

void SetGeodataMode(bool on) { geodata::SetGeodataMode(on); }
bool GeodataMode() { return geodata::GeodataMode(); }

void RawCors::Describe(structure::Record<RawCors>& r) {
  r.Field("AllowOrigins", &RawCors::AllowOrigins, R"(yaml:"allow-origins,omitempty")");
  r.Field("AllowPrivateNetwork", &RawCors::AllowPrivateNetwork, R"(yaml:"allow-private-network,omitempty")");
}

void RawExperimental::Describe(structure::Record<RawExperimental>& r) {
  r.Field("Fingerprints", &RawExperimental::Fingerprints, R"(yaml:"fingerprints,omitempty")");
  r.Field("QUICGoDisableGSO", &RawExperimental::QUICGoDisableGSO, R"(yaml:"quic-go-disable-gso,omitempty")");
  r.Field("QUICGoDisableECN", &RawExperimental::QUICGoDisableECN, R"(yaml:"quic-go-disable-ecn,omitempty")");
  r.Field("IP4PEnable", &RawExperimental::IP4PEnable, R"(yaml:"dialer-ip4p-convert,omitempty")");
}

void RawIPTables::Describe(structure::Record<RawIPTables>& r) {
  r.Field("Enable", &RawIPTables::Enable, R"(yaml:"enable,omitempty")");
  r.Field("InboundInterface", &RawIPTables::InboundInterface, R"(yaml:"inbound-interface,omitempty")");
  r.Field("Bypass", &RawIPTables::Bypass, R"(yaml:"bypass,omitempty")");
  r.Field("DnsRedirect", &RawIPTables::DnsRedirect, R"(yaml:"dns-redirect,omitempty")");
}

void RawNTP::Describe(structure::Record<RawNTP>& r) {
  r.Field("Enable", &RawNTP::Enable, R"(yaml:"enable,omitempty")");
  r.Field("Server", &RawNTP::Server, R"(yaml:"server,omitempty")");
  r.Field("Port", &RawNTP::Port, R"(yaml:"port,omitempty")");
  r.Field("Interval", &RawNTP::Interval, R"(yaml:"interval,omitempty")");
  r.Field("DialerProxy", &RawNTP::DialerProxy, R"(yaml:"dialer-proxy,omitempty")");
  r.Field("WriteToSystem", &RawNTP::WriteToSystem, R"(yaml:"write-to-system,omitempty")");
}

void RawProfile::Describe(structure::Record<RawProfile>& r) {
  r.Field("StoreSelected", &RawProfile::StoreSelected, R"(yaml:"store-selected,omitempty")");
  r.Field("StoreFakeIP", &RawProfile::StoreFakeIP, R"(yaml:"store-fake-ip,omitempty")");
}

void RawTLS::Describe(structure::Record<RawTLS>& r) {
  r.Field("Certificate", &RawTLS::Certificate, R"(yaml:"certificate,omitempty")");
  r.Field("PrivateKey", &RawTLS::PrivateKey, R"(yaml:"private-key,omitempty")");
  r.Field("ClientAuthType", &RawTLS::ClientAuthType, R"(yaml:"client-auth-type,omitempty")");
  r.Field("ClientAuthCert", &RawTLS::ClientAuthCert, R"(yaml:"client-auth-cert,omitempty")");
  r.Field("EchKey", &RawTLS::EchKey, R"(yaml:"ech-key,omitempty")");
  r.Field("CustomTrustCert", &RawTLS::CustomTrustCert, R"(yaml:"custom-certifactes,omitempty")");
}

void GeoXUrl::Describe(structure::Record<GeoXUrl>& r) {
  r.Field("GeoIp", &GeoXUrl::GeoIp, R"(yaml:"geoip,omitempty")");
  r.Field("Mmdb", &GeoXUrl::Mmdb, R"(yaml:"mmdb,omitempty")");
  r.Field("ASN", &GeoXUrl::ASN, R"(yaml:"asn,omitempty")");
  r.Field("GeoSite", &GeoXUrl::GeoSite, R"(yaml:"geosite,omitempty")");
}

void RawTuicServer::Describe(structure::Record<RawTuicServer>& r) {
  using S = RawTuicServer;
  r.Field("Enable", &S::Enable, R"(yaml:"enable,omitempty")");
  r.Field("Listen", &S::Listen, R"(yaml:"listen,omitempty")");
  r.Field("Token", &S::Token, R"(yaml:"token,omitempty")");
  r.Field("Users", &S::Users, R"(yaml:"users,omitempty")");
  r.Field("Certificate", &S::Certificate, R"(yaml:"certificate,omitempty")");
  r.Field("PrivateKey", &S::PrivateKey, R"(yaml:"private-key,omitempty")");
  r.Field("CongestionController", &S::CongestionController, R"(yaml:"congestion-controller,omitempty")");
  r.Field("MaxIdleTime", &S::MaxIdleTime, R"(yaml:"max-idle-time,omitempty")");
  r.Field("AuthenticationTimeout", &S::AuthenticationTimeout, R"(yaml:"authentication-timeout,omitempty")");
  r.Field("ALPN", &S::ALPN, R"(yaml:"alpn,omitempty")");
  r.Field("MaxUdpRelayPacketSize", &S::MaxUdpRelayPacketSize, R"(yaml:"max-udp-relay-packet-size,omitempty")");
  r.Field("CWND", &S::CWND, R"(yaml:"cwnd,omitempty")");
}

void RawMobileClient::Describe(structure::Record<RawMobileClient>& r) {
  r.Field("AppendSystemDNS", &RawMobileClient::AppendSystemDNS, R"(yaml:"append-system-dns,omitempty")");
  r.Field("UISubtitlePattern", &RawMobileClient::UISubtitlePattern, R"(yaml:"ui-subtitle-pattern,omitempty")");
}

void RawConfig::Describe(structure::Record<RawConfig>& r) {
  r.Field("Port", &RawConfig::Port, R"(yaml:"port,omitempty")");
  r.Field("SocksPort", &RawConfig::SocksPort, R"(yaml:"socks-port,omitempty")");
  r.Field("RedirPort", &RawConfig::RedirPort, R"(yaml:"redir-port,omitempty")");
  r.Field("TProxyPort", &RawConfig::TProxyPort, R"(yaml:"tproxy-port,omitempty")");
  r.Field("MixedPort", &RawConfig::MixedPort, R"(yaml:"mixed-port,omitempty")");
  r.Field("ShadowSocksConfig", &RawConfig::ShadowSocksConfig, R"(yaml:"ss-config,omitempty")");
  r.Field("VmessConfig", &RawConfig::VmessConfig, R"(yaml:"vmess-config,omitempty")");
  r.Field("InboundTfo", &RawConfig::InboundTfo, R"(yaml:"inbound-tfo,omitempty")");
  r.Field("InboundMPTCP", &RawConfig::InboundMPTCP, R"(yaml:"inbound-mptcp,omitempty")");
  r.Field("InboundHandshakeTimeout", &RawConfig::InboundHandshakeTimeout,
          R"(yaml:"inbound-handshake-timeout,omitempty")");
  r.Field("Authentication", &RawConfig::Authentication, R"(yaml:"authentication,omitempty")");
  r.Field("SkipAuthPrefixes", &RawConfig::SkipAuthPrefixes, R"(yaml:"skip-auth-prefixes,omitempty")");
  r.Field("LanAllowedIPs", &RawConfig::LanAllowedIPs, R"(yaml:"lan-allowed-ips,omitempty")");
  r.Field("LanDisAllowedIPs", &RawConfig::LanDisAllowedIPs, R"(yaml:"lan-disallowed-ips,omitempty")");
  r.Field("AllowLan", &RawConfig::AllowLan, R"(yaml:"allow-lan,omitempty")");
  r.Field("BindAddress", &RawConfig::BindAddress, R"(yaml:"bind-address,omitempty")");
  r.Field("Mode", &RawConfig::Mode, R"(yaml:"mode,omitempty")");
  r.Field("UnifiedDelay", &RawConfig::UnifiedDelay, R"(yaml:"unified-delay,omitempty")");
  r.Field("LogLevel", &RawConfig::LogLevel, R"(yaml:"log-level,omitempty")");
  r.Field("IPv6", &RawConfig::IPv6, R"(yaml:"ipv6,omitempty")");
  r.Field("ExternalController", &RawConfig::ExternalController, R"(yaml:"external-controller,omitempty")");
  r.Field("ExternalControllerRoutingMark", &RawConfig::ExternalControllerRoutingMark,
          R"(yaml:"external-controller-routing-mark,omitempty")");
  r.Field("ExternalControllerPipe", &RawConfig::ExternalControllerPipe, R"(yaml:"external-controller-pipe,omitempty")");
  r.Field("ExternalControllerUnix", &RawConfig::ExternalControllerUnix, R"(yaml:"external-controller-unix,omitempty")");
  r.Field("ExternalControllerTLS", &RawConfig::ExternalControllerTLS, R"(yaml:"external-controller-tls,omitempty")");
  r.Field("ExternalControllerCors", &RawConfig::ExternalControllerCors, R"(yaml:"external-controller-cors,omitempty")");
  r.Field("ExternalUI", &RawConfig::ExternalUI, R"(yaml:"external-ui,omitempty")");
  r.Field("ExternalUIURL", &RawConfig::ExternalUIURL, R"(yaml:"external-ui-url,omitempty")");
  r.Field("ExternalUIName", &RawConfig::ExternalUIName, R"(yaml:"external-ui-name,omitempty")");
  r.Field("ExternalDohServer", &RawConfig::ExternalDohServer, R"(yaml:"external-doh-server,omitempty")");
  r.Field("Secret", &RawConfig::Secret, R"(yaml:"secret,omitempty")");
  r.Field("Interface", &RawConfig::Interface, R"(yaml:"interface-name,omitempty")");
  r.Field("RoutingMark", &RawConfig::RoutingMark, R"(yaml:"routing-mark,omitempty")");
  r.Field("Tunnels", &RawConfig::Tunnels, R"(yaml:"tunnels,omitempty")");
  r.Field("GeoAutoUpdate", &RawConfig::GeoAutoUpdate, R"(yaml:"geo-auto-update,omitempty")");
  r.Field("GeoUpdateInterval", &RawConfig::GeoUpdateInterval, R"(yaml:"geo-update-interval,omitempty")");
  r.Field("GeodataMode", &RawConfig::GeodataMode, R"(yaml:"geodata-mode,omitempty")");
  r.Field("GeodataLoader", &RawConfig::GeodataLoader, R"(yaml:"geodata-loader,omitempty")");
  r.Field("GeositeMatcher", &RawConfig::GeositeMatcher, R"(yaml:"geosite-matcher,omitempty")");
  r.Field("TCPConcurrent", &RawConfig::TCPConcurrent, R"(yaml:"tcp-concurrent,omitempty")");
  r.Field("FindProcessMode", &RawConfig::FindProcessMode, R"(yaml:"find-process-mode,omitempty")");
  r.Field("GlobalClientFingerprint", &RawConfig::GlobalClientFingerprint, R"(yaml:"global-client-fingerprint,omitempty")");
  r.Field("GlobalUA", &RawConfig::GlobalUA, R"(yaml:"global-ua,omitempty")");
  r.Field("ETagSupport", &RawConfig::ETagSupport, R"(yaml:"etag-support,omitempty")");
  r.Field("KeepAliveIdle", &RawConfig::KeepAliveIdle, R"(yaml:"keep-alive-idle,omitempty")");
  r.Field("KeepAliveInterval", &RawConfig::KeepAliveInterval, R"(yaml:"keep-alive-interval,omitempty")");
  r.Field("DisableKeepAlive", &RawConfig::DisableKeepAlive, R"(yaml:"disable-keep-alive,omitempty")");
  r.Field("ProxyProvider", &RawConfig::ProxyProvider, R"(yaml:"proxy-providers,omitempty")");
  r.Field("RuleProvider", &RawConfig::RuleProvider, R"(yaml:"rule-providers,omitempty")");
  r.Field("Proxy", &RawConfig::Proxy, R"(yaml:"proxies,omitempty")");
  r.Field("ProxyGroup", &RawConfig::ProxyGroup, R"(yaml:"proxy-groups,omitempty")");
  r.Field("Rule", &RawConfig::Rule, R"(yaml:"rules,omitempty")");
  r.Field("SubRules", &RawConfig::SubRules, R"(yaml:"sub-rules,omitempty")");
  r.Field("Listeners", &RawConfig::Listeners, R"(yaml:"listeners,omitempty")");
  r.Field("Hosts", &RawConfig::Hosts, R"(yaml:"hosts,omitempty")");
  r.Field("DNS", &RawConfig::DNS, R"(yaml:"dns,omitempty")");
  r.Field("NTP", &RawConfig::NTP, R"(yaml:"ntp,omitempty")");
  r.Field("Tun", &RawConfig::Tun, R"(yaml:"tun,omitempty")");
  r.Field("TuicServer", &RawConfig::TuicServer, R"(yaml:"tuic-server,omitempty")");
  r.Field("IPTables", &RawConfig::IPTables, R"(yaml:"iptables,omitempty")");
  r.Field("Experimental", &RawConfig::Experimental, R"(yaml:"experimental,omitempty")");
  r.Field("Profile", &RawConfig::Profile, R"(yaml:"profile,omitempty")");
  r.Field("GeoXUrl", &RawConfig::GeoXUrl, R"(yaml:"geox-url,omitempty")");
  r.Field("Sniffer", &RawConfig::Sniffer, R"(yaml:"sniffer,omitempty")");
  r.Field("TLS", &RawConfig::TLS, R"(yaml:"tls,omitempty")");
  r.Field("VexelForAndroid", &RawConfig::VexelForAndroid, R"(yaml:"vexel-for-android,omitempty")");
}

RawConfig DefaultRawConfig() {
  RawConfig raw;
  raw.GeodataMode = GeodataMode();
  raw.GlobalUA = fmt::format("vexel.orbis/{}", constant::EngineVersion);
  raw.Hosts = yaml::Mapping{};
  return raw;
}


Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
  RawConfig raw = DefaultRawConfig();
  auto plain = age::DecryptBytes(text, {});
  if (!plain) return Error::Wrap("decrypt config error", plain.error());
  auto doc = yaml::Parse(*plain);
  if (!doc) return doc.error();
  if (!doc->IsNull()) {
    if (!doc->IsMapping()) {
      return Error::Format("yaml: cannot unmarshal {} into RawConfig", yaml::KindName(doc->kind()));
    }
    structure::Decoder dec({.TagKey = "yaml", .WeakTyping = false});
    if (Error err = dec.Decode(doc->AsMapping(), &raw)) return err;
    ApplyNulls(doc->AsMapping(), raw);
  }

  const std::pair<std::string_view, int64_t> ports[] = {{"port", raw.Port},
                                                        {"socks-port", raw.SocksPort},
                                                        {"mixed-port", raw.MixedPort},
                                                        {"redir-port", raw.RedirPort},
                                                        {"tproxy-port", raw.TProxyPort}};
  for (const auto& [key, port] : ports) {
    if (Error err = CheckPort(key, port)) return err;
  }
  if (Error err = tunnel::UnmarshalText(Lower(raw.Mode), raw.ModeValue)) return Error::New("invalid mode");
  if (Error err = log::UnmarshalText(raw.LogLevelValue, raw.LogLevel)) return Error::New("invalid log-level");
  if (Error err = tunnel::UnmarshalText(Lower(raw.FindProcessMode), raw.FindProcessModeValue)) {
    return Error::New("invalid find process mode");
  }
  if (Error err = CheckRawDNS(raw.DNS)) return err;
  if (Error err = CheckRawTun(raw.Tun)) return err;
  struct PrefixKey {
    std::string_view key;
    const std::vector<std::string>& texts;
    std::vector<netip::Prefix>& out;
  };
  const PrefixKey prefixKeys[] = {{"skip-auth-prefixes", raw.SkipAuthPrefixes, raw.SkipAuthPrefixValues},
                                  {"lan-allowed-ips", raw.LanAllowedIPs, raw.LanAllowedIPValues},
                                  {"lan-disallowed-ips", raw.LanDisAllowedIPs, raw.LanDisAllowedIPValues}};
  for (const PrefixKey& k : prefixKeys) {
    auto list = ReadPrefixes(k.key, k.texts);
    if (!list) return list.error();
    k.out = std::move(*list);
  }
  if (raw.Tunnels.IsSequence()) {
    for (const yaml::Value& v : raw.Tunnels.AsSequence()) {
      listener::config::Tunnel t;
      if (Error err = t.UnmarshalYAML(v)) return err;
      const size_t i = raw.TunnelValues.size();
      if (Error err = CheckHostPort(fmt::format("tunnels[{}].address", i), t.Address)) return err;
      if (Error err = CheckHostPort(fmt::format("tunnels[{}].target", i), t.Target)) return err;
      raw.TunnelValues.push_back(std::move(t));
    }
  }
  auto sniffer = sniffer::DecodeRawSniffer(raw.Sniffer);
  if (!sniffer) return sniffer.error();
  raw.SnifferValue = std::move(*sniffer);
  return raw;
}

namespace {

General ParseGeneral(const RawConfig& raw) {
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln("The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` "
                 "directly on the proxy instead");
  }
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixValues;
  g.LanAllowedIPs = raw.LanAllowedIPValues;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPValues;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.InboundHandshakeTimeout = raw.InboundHandshakeTimeout;
  g.Mode = raw.ModeValue;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevelValue;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = raw.GeoXUrl;
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessModeValue;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

Result<Controller> ParseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI)) {
    return constant::Path().ErrNotSafePath(raw.ExternalUI).ToError();
  }
  if (!raw.ExternalUIName.empty() && !constant::IsLocalPath(raw.ExternalUIName)) {
    return Error::Format("external UI name is not local: {}", raw.ExternalUIName);
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalControllerRoutingMark = raw.ExternalControllerRoutingMark;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors.AllowOrigins = raw.ExternalControllerCors.AllowOrigins;
  c.Cors.AllowPrivateNetwork = raw.ExternalControllerCors.AllowPrivateNetwork;
  return c;
}

TuicServer ParseTuicServer(const RawTuicServer& raw) {
  TuicServer t;
  t.Enable = raw.Enable;
  t.Listen = raw.Listen;
  t.Token = raw.Token;
  t.Users = raw.Users;
  t.Certificate = raw.Certificate;
  t.PrivateKey = raw.PrivateKey;
  t.CongestionController = raw.CongestionController;
  t.MaxIdleTime = raw.MaxIdleTime;
  t.AuthenticationTimeout = raw.AuthenticationTimeout;
  t.ALPN = raw.ALPN;
  t.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
  t.CWND = raw.CWND;
  return t;
}

// The pattern-list readers the sniffer section uses.
sniffer::MatcherParsers SnifferParsers(const RuleProviderTable& ruleProviders) {
  sniffer::MatcherParsers p;
  p.Domain = [&ruleProviders](const std::vector<std::string>& list, std::string_view label) {
    return ParseDomain(list, label, ruleProviders);
  };
  p.IPCIDR = [&ruleProviders](const std::vector<std::string>& list, std::string_view label) {
    return ParseIPCIDR(list, label, ruleProviders);
  };
  return p;
}

std::mutex g_parse_mu;

std::vector<User> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<User> users;
  for (const std::string& e : entries) {
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    users.push_back(User{e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

}  // namespace

Result<Config> ParseRawConfig(RawConfig raw) {
  // The general settings of one parse are in force until it returns, so two
  // parses must not interleave their snapshots and restores.
  std::lock_guard parse_lock(g_parse_mu);
  log::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();
  Config cfg;
  cfg.general = ParseGeneral(raw);
  auto restore = TemporaryUpdateGeneral(cfg.general);
  struct Restore {
    std::function<void()>& fn;
    ~Restore() { fn(); }
  } restore_on_return{restore};

  auto controller = ParseController(raw);
  if (!controller) return controller.error();
  cfg.controller = std::move(*controller);
  cfg.experimental = Experimental{raw.Experimental.QUICGoDisableGSO, raw.Experimental.QUICGoDisableECN,
                                  raw.Experimental.IP4PEnable};
  cfg.iptables = IPTables{raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                          raw.IPTables.DnsRedirect};
  cfg.ntp = NTP{raw.NTP.Enable,      raw.NTP.Server,      raw.NTP.Port,
                raw.NTP.Interval,    raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  cfg.profile = Profile{raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg.tls = TLS{raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
                raw.TLS.ClientAuthCert, raw.TLS.EchKey,     raw.TLS.CustomTrustCert};

  auto proxies = ParseProxies(raw.Proxy, raw.ProxyGroup, raw.ProxyProvider);
  if (!proxies) return proxies.error();
  cfg.Proxies = std::move(proxies->proxies);
  cfg.Providers = std::move(proxies->providers);

  auto listeners = ParseListeners(raw.Listeners);
  if (!listeners) return listeners.error();
  cfg.Listeners = std::move(*listeners);

  {
    General inForce = GetGeneral();
    log::Infoln("Geodata Loader mode: {}", inForce.GeodataLoader);
    log::Infoln("Geosite Matcher implementation: {}", inForce.GeositeMatcher);
  }

  auto ruleProviders = ParseRuleProviders(raw.RuleProvider);
  if (!ruleProviders) return ruleProviders.error();
  cfg.RuleProviders = std::move(*ruleProviders);
  cfg.RawRuleProviders = raw.RuleProvider;

  if (Error err = ParseSubRules(raw.SubRules, cfg.Proxies, cfg.RuleProviders, cfg.SubRules)) return err;
  auto rules = ParseRules(raw.Rule, cfg.Proxies, cfg.RuleProviders, cfg.SubRules, "rules");
  if (!rules) return rules.error();
  cfg.Rules = std::move(*rules);

  auto hosts = ParseHosts(raw.Hosts);
  if (!hosts) return hosts.error();
  cfg.Hosts = std::move(*hosts);

  if (!raw.IPv6 || !VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }
  auto dns = ParseDNS(raw.DNS, raw.Profile.StoreFakeIP, cfg.RuleProviders);
  if (!dns) return dns.error();
  cfg.dns = std::move(*dns);

  cfg.general.Tun = ParseTun(raw.Tun, cfg.dns.FakeIPRange);
  cfg.general.TuicServer = ParseTuicServer(raw.TuicServer);
  cfg.Users = ParseAuthentication(raw.Authentication);

  for (const listener::config::Tunnel& t : raw.TunnelValues) {
    if (!t.Proxy.empty() && !cfg.Proxies.contains(t.Proxy)) {
      return Error::Format("tunnel proxy {} not found", t.Proxy);
    }
  }
  cfg.Tunnels = raw.TunnelValues;

  auto sniffer = sniffer::ParseSniffer(raw.SnifferValue, SnifferParsers(cfg.RuleProviders));
  if (!sniffer) return sniffer.error();
  cfg.Sniffer = std::move(*sniffer);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::Infoln("Initial configuration complete, total time: {}ms", ms);
  return cfg;
}

Result<Config> Parse(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  if (!raw) return raw.error();
  return ParseRawConfig(std::move(*raw));
}

Error Init(const std::string& home_dir) {
  struct stat st{};
  if (::stat(home_dir.c_str(), &st) != 0) {
    // Every missing parent too, 0777 before the process mask.
    std::string path;
    for (size_t pos = 0; pos != std::string::npos;) {
      size_t next = home_dir.find('/', pos + 1);
      path = home_dir.substr(0, next);
      if (!path.empty() && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return Error::Format("can't create config directory {}: {}", home_dir, std::strerror(errno));
      }
      pos = next;
    }
  }
  std::string file = constant::Path().Config();
  if (::stat(file.c_str(), &st) != 0) {
    log::Infoln("Can't find config, create a initial config file");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::Format("can't create file {}: {}", file, std::strerror(errno));
    static constexpr char kStarter[] = "mixed-port: 7890";
    [[maybe_unused]] ssize_t n = ::write(fd, kStarter, sizeof(kStarter) - 1);
    ::close(fd);
  }
  return {};
}

}  // namespace veltrane::config
