// The engine's small enumerations and their fixed texts. The texts and the
// numeric values are external behaviour: the control API writes them, the
// configuration is written with them. Every enumeration has a free String;
// those the configuration reads also have MarshalText and UnmarshalText.
// A value outside its table gets the table's default text.
#pragma once

#include "core/common/errors/error.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::constant {

// Outbound kinds (the Type of a ProxyAdapter). Default text "Unknown".
enum class AdapterType : int32_t {
  kDirect,
  kReject,
  kRejectDrop,
  kCompatible,
  kPass,
  kPassRule,
  kRematch,
  kDns,
  kRelay,
  kSelector,
  kFallback,
  kURLTest,
  kLoadBalance,
  kShadowsocks,
  kShadowsocksR,
  kSnell,
  kSocks5,
  kHttp,
  kVmess,
  kVless,
  kTrojan,
  kHysteria,
  kHysteria2,
  kWireGuard,
  kTuic,
  kSsh,
  kMieru,
  kAnyTLS,
  kSudoku,
  kMasque,
  kTrustTunnel,
  kShadowQuic,
  kOpenVPN,
  kTailscale,
  kZeroTier,
  kEasyTier,
  kGostRelay,
};

// Inbound kinds (the Type of a Metadata). Default text "Unknown".
enum class Type : int32_t {
  kHTTP,
  kHTTPS,
  kSocks4,
  kSocks5,
  kShadowSocks,
  kSnell,
  kVmess,
  kVless,
  kRedir,
  kTProxy,
  kTrojan,
  kTunnel,
  kTun,
  kTuic,
  kHysteria2,
  kAnyTLS,
  kMieru,
  kSudoku,
  kTrustTunnel,
  kShadowQuic,
  kInner,
};

// Rule kinds. Default text "Unknown".
enum class RuleType : int32_t {
  kDomain,
  kDomainSuffix,
  kDomainKeyword,
  kDomainRegex,
  kDomainWildcard,
  kGeoSite,
  kGeoIP,
  kSrcGeoIP,
  kIPASN,
  kSrcIPASN,
  kIPCIDR,
  kSrcIPCIDR,
  kIPSuffix,
  kSrcIPSuffix,
  kSrcPort,
  kDstPort,
  kInPort,
  kDSCP,
  kInUser,
  kInName,
  kInType,
  kProcessName,
  kProcessPath,
  kProcessNameRegex,
  kProcessPathRegex,
  kProcessNameWildcard,
  kProcessPathWildcard,
  kRematchName,
  kRuleSet,
  kNetwork,
  kUid,
  kSubRules,
  kMatch,
  kAND,
  kOR,
  kNOT,
};

// Transport of a flow: "tcp", "udp", "all". Default text "invalid".
enum class NetWork : int32_t { kTCP, kUDP, kAll };

// How a destination name was obtained: "normal", "fake-ip", "redir-host",
// "hosts" (the last set only by the tunnel, never parsed). Default "unknown".
enum class DNSMode : int32_t { kNormal, kFakeIP, kRedirHost, kHosts };

// IP family preference of the resolver. Default text "dual".
enum class DNSPrefer : int32_t { kDual, kIPv4, kIPv6, kIPv4Prefer, kIPv6Prefer };

// Mode of the fake-IP filter. Default text "unknown".
enum class FilterMode : int32_t { kBlacklist, kWhitelist, kRule };

// Network stack of the TUN inbound: "gVisor", "System", "Mixed", "Mips".
// Default text "unknown".
enum class TUNStack : int32_t { kGvisor, kSystem, kMixed, kMips };

std::string_view String(AdapterType v);
std::string_view String(Type v);
std::string_view String(RuleType v);
std::string_view String(NetWork v);
std::string_view String(DNSMode v);
std::string_view String(DNSPrefer v);
std::string_view String(FilterMode v);
std::string_view String(TUNStack v);

// The inbound kind of an upper-case text ("SOCKS5", "TUN", ...), compared
// exactly: "Socks5" fails with "unknown type: Socks5".
Result<Type> ParseType(std::string_view s);

// The text as a JSON string ("\"tcp\"", "\"Socks5\"").
std::string MarshalJSON(NetWork v);
std::string MarshalJSON(Type v);

// MarshalText writes the String text.
std::string MarshalText(DNSMode v);
std::string MarshalText(DNSPrefer v);
std::string MarshalText(FilterMode v);
std::string MarshalText(TUNStack v);

// The parsers lower-case the text first. On failure the value is left as it
// was: "invalid mode" (DNSMode, FilterMode; "hosts" is refused), "invalid
// tun stack" (TUNStack). The DNSPrefer parser never fails: a text outside
// its table gives kDual.
Error UnmarshalText(std::string_view text, DNSMode& out);
Error UnmarshalText(std::string_view text, DNSPrefer& out);
Error UnmarshalText(std::string_view text, FilterMode& out);
Error UnmarshalText(std::string_view text, TUNStack& out);

}  // namespace veltrane::constant

// "{}" writes the String text, as log messages expect.
#define VELTRANE_CONSTANT_ENUM_FORMATTER(T)                                \
  template <>                                                              \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {            \
    template <typename Ctx>                                                \
    auto format(T v, Ctx& ctx) const {                                     \
      return fmt::formatter<std::string_view>::format(String(v), ctx);     \
    }                                                                      \
  }

VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::AdapterType);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::Type);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::RuleType);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::NetWork);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::DNSMode);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::DNSPrefer);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::FilterMode);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::constant::TUNStack);
