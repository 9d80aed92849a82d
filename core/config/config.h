// The engine's configuration document: the raw record with every default,
// its reading from YAML, and the parsed record handed to the executor.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/common/yaml/value.h"
#include "core/component/resolver/hosts/hosts.h"
#include "core/component/sniffer/config.h"
#include "core/config/dns.h"
#include "core/config/sections.h"
#include "core/config/tun.h"
#include "core/constant/enums.h"
#include "core/listener/tunnel/config.h"
#include "core/log/log.h"
#include "core/tunnel/mode.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::structure {
template <typename T>
class Record;
}  // namespace veltrane::structure

namespace veltrane::config {

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  static void Describe(structure::Record<RawCors>& r);
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;  // read and not used
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
  static void Describe(structure::Record<RawExperimental>& r);
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  static void Describe(structure::Record<RawIPTables>& r);
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int64_t Port = 123;
  int64_t Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
  static void Describe(structure::Record<RawNTP>& r);
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  static void Describe(structure::Record<RawProfile>& r);
};

struct RawTLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> CustomTrustCert;  // key "custom-certifactes"
  static void Describe(structure::Record<RawTLS>& r);
};

struct GeoXUrl {
  std::string GeoIp = "https://geodata.veltrane.invalid/release/geoip.dat";
  std::string Mmdb = "https://geodata.veltrane.invalid/release/geoip.orbisdb";
  std::string ASN = "https://geodata.veltrane.invalid/release/GeoLite2-ASN.mmdb";
  std::string GeoSite = "https://geodata.veltrane.invalid/release/geosite.dat";
  static void Describe(structure::Record<GeoXUrl>& r);
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  static void Describe(structure::Record<RawTuicServer>& r);
};

// The global TUIC server's settings.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, CongestionController;
  int64_t MaxIdleTime = 0, AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0, MaxDatagramFrameSize = 0, CWND = 0;
  std::string BBRProfile;
  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

struct RawMobileClient {
  bool AppendSystemDNS = false;
  std::string UISubtitlePattern;
  static void Describe(structure::Record<RawMobileClient>& r);
};

// One field per top-level key. The enumerations are kept as their words
// here and checked by UnmarshalRawConfig; the entry lists whose entries
// other subsystems read stay as YAML values.
struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  int64_t InboundHandshakeTimeout = 30;  // seconds
  std::vector<std::string> Authentication;
  std::vector<std::string> SkipAuthPrefixes;
  std::vector<std::string> LanAllowedIPs{"0.0.0.0/0", "::/0"};
  std::vector<std::string> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  std::string Mode = "rule";
  bool UnifiedDelay = false;
  std::string LogLevel = "info";
  bool IPv6 = true;
  std::string ExternalController;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL = "https://ui.veltrane.invalid/dashboard.zip";
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  yaml::Value Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  std::string FindProcessMode = "strict";
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  yaml::Value ProxyProvider;
  yaml::Value RuleProvider;
  yaml::Value Proxy;
  yaml::Value ProxyGroup;
  std::vector<std::string> Rule;
  yaml::Value SubRules;
  yaml::Value Listeners;
  yaml::Value Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  config::GeoXUrl GeoXUrl;
  yaml::Value Sniffer;
  RawTLS TLS;
  RawMobileClient VexelForAndroid;

  // Filled by UnmarshalRawConfig from the words and texts above.
  tunnel::TunnelMode ModeValue = tunnel::TunnelMode::kRule;
  log::LogLevel LogLevelValue = log::LogLevel::kInfo;
  tunnel::FindProcessMode FindProcessModeValue = tunnel::FindProcessMode::kStrict;
  std::vector<netip::Prefix> SkipAuthPrefixValues, LanAllowedIPValues, LanDisAllowedIPValues;
  std::vector<listener::config::Tunnel> TunnelValues;
  sniffer::RawSniffer SnifferValue;

  static void Describe(structure::Record<RawConfig>& r);
};

// The general settings record; also the body of the control API's
// configuration read, whose JSON keys are the configuration's key names
// (GeoXUrl's GeoIp and GeoSite are written "geo-ip" and "geo-site" there).
struct General {
  int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig, VmessConfig;
  std::vector<std::string> Authentication;  // user names only; empty after a parse
  std::vector<netip::Prefix> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false, InboundMPTCP = false;
  int64_t InboundHandshakeTimeout = 30;  // seconds; not positive: the default
  tunnel::TunnelMode Mode = tunnel::TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string Interface;
  int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  bool TCPConcurrent = false;
  tunnel::FindProcessMode FindProcessMode = tunnel::FindProcessMode::kStrict;
  bool Sniffing = false;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

// The control API settings.
struct Controller {
  std::string ExternalController, ExternalControllerTLS, ExternalControllerUnix, ExternalControllerPipe;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false, QUICGoDisableECN = false, IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false, StoreFakeIP = false;
};

struct TLS {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> CustomTrustCert;
};

struct User {
  std::string Name, Password;
};

// The parsed configuration, built anew by every parse.
struct Config {
  General general;
  Controller controller;
  Experimental experimental;
  IPTables iptables;
  NTP ntp;
  DNS dns;
  resolver::hosts::HostsPtr Hosts;
  Profile profile;
  std::vector<constant::RulePtr> Rules;
  // Shared with the tunnel as it is: SUB-RULE rules refer to it weakly.
  std::shared_ptr<SubRuleTable> SubRules = std::make_shared<SubRuleTable>();
  std::vector<User> Users;
  ProxyTable Proxies;  // built-ins, proxies and groups by name
  ListenerTable Listeners;
  ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  sniffer::Config Sniffer;
  TLS tls;
  // The rule-providers section as written, for its own parser.
  yaml::Value RawRuleProviders;
};

// The engine's current geodata mode: the default of `geodata-mode`.
void SetGeodataMode(bool on);
bool GeodataMode();

RawConfig DefaultRawConfig();
Result<RawConfig> UnmarshalRawConfig(std::string_view text);
// The sections in their fixed order. The new general settings are in force
// while it runs; the ones in force before are restored when it returns.
// Parses never overlap: a second one waits for the first.
Result<Config> ParseRawConfig(RawConfig raw);
Result<Config> Parse(std::string_view text);

// Creates the home directory and a starter configuration file when missing.
Error Init(const std::string& home_dir);

}  // namespace veltrane::config
