// The engine's configuration document: the raw record with every default,
// its reading from YAML, and the parsed record handed to the executor.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/yaml/value.h"
#include "core/config/sections.h"
#include "core/constant/enums.h"
#include "core/log/log.h"
#include "core/tunnel/mode.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::structure {
template <typename T>
class Record;
}  // namespace veltrane::structure

namespace veltrane::config {

// One field per top-level key. The enumerations are kept as their words
// here and checked by UnmarshalRawConfig; the sections whose subsystems
// read their own keys stay as YAML values.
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
  yaml::Value ExternalControllerCors;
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
  yaml::Value DNS;
  yaml::Value NTP;
  yaml::Value Tun;
  yaml::Value TuicServer;
  yaml::Value IPTables;
  yaml::Value Experimental;
  yaml::Value Profile;
  yaml::Value GeoXUrl;
  yaml::Value Sniffer;
  yaml::Value TLS;
  yaml::Value VexelForAndroid;

  // Enumerations checked by UnmarshalRawConfig.
  tunnel::TunnelMode ModeValue = tunnel::TunnelMode::kRule;
  log::LogLevel LogLevelValue = log::LogLevel::kInfo;
  tunnel::FindProcessMode FindProcessModeValue = tunnel::FindProcessMode::kStrict;

  static void Describe(structure::Record<RawConfig>& r);
};

// The general settings record; also the body of the control API's
// configuration read.
struct General {
  int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<std::string> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false, InboundMPTCP = false;
  tunnel::TunnelMode Mode = tunnel::TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string Interface;
  int64_t RoutingMark = 0;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  bool TCPConcurrent = false;
  tunnel::FindProcessMode FindProcessMode = tunnel::FindProcessMode::kStrict;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0, KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

// The control API settings.
struct Controller {
  std::string ExternalController, ExternalControllerTLS, ExternalControllerUnix, ExternalControllerPipe;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI, ExternalUIURL, ExternalUIName, ExternalDohServer;
  std::string Secret;
};

struct User {
  std::string Name, Password;
};

// The parsed configuration, built anew by every parse.
struct Config {
  General general;
  Controller controller;
  ProxyTable Proxies;  // built-ins, proxies and groups by name
  ProviderTable Providers;
  std::vector<constant::RulePtr> Rules;
  // Shared with the tunnel as it is: SUB-RULE rules refer to it weakly.
  std::shared_ptr<SubRuleTable> SubRules = std::make_shared<SubRuleTable>();
  RuleProviderTable RuleProviders;
  std::vector<User> Users;
  RawConfig raw;  // the sections whose parsers live with their subsystems
};

// The engine's current geodata mode: the default of `geodata-mode`.
void SetGeodataMode(bool on);
bool GeodataMode();

RawConfig DefaultRawConfig();
Result<RawConfig> UnmarshalRawConfig(std::string_view text);
Result<Config> ParseRawConfig(RawConfig raw);
Result<Config> Parse(std::string_view text);

// Creates the home directory and a starter configuration file when missing.
Error Init(const std::string& home_dir);

}  // namespace veltrane::config
