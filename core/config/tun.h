// The tun section: the TUN settings record of the general settings, with
// its defaults and the IPv4 address taken from the fake-IP range, and the
// check of whether this machine has global IPv6 at all.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/constant/enums.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The section's keys after device and stack, in the order they are read
// and written, as X(field, key); a listeners entry of type tun also has
// inet4-address between the two runs (the section takes its IPv4 address
// from the fake-IP range instead).
#define VELTRANE_TUN_KEYS_BEFORE_INET4(X)         \
  X(DNSHijack, "dns-hijack")                      \
  X(AutoRoute, "auto-route")                      \
  X(AutoDetectInterface, "auto-detect-interface") \
  X(MTU, "mtu")                                   \
  X(GSO, "gso")                                   \
  X(GSOMaxSize, "gso-max-size")
#define VELTRANE_TUN_KEYS_AFTER_INET4(X)                                                 \
  X(Inet6Address, "inet6-address")                                                       \
  X(IPRoute2TableIndex, "iproute2-table-index")                                          \
  X(IPRoute2RuleIndex, "iproute2-rule-index")                                            \
  X(AutoRedirect, "auto-redirect")                                                       \
  X(AutoRedirectInputMark, "auto-redirect-input-mark")                                   \
  X(AutoRedirectOutputMark, "auto-redirect-output-mark")                                 \
  X(AutoRedirectIPRoute2FallbackRuleIndex, "auto-redirect-iproute2-fallback-rule-index") \
  X(LoopbackAddress, "loopback-address")                                                 \
  X(StrictRoute, "strict-route")                                                         \
  X(RouteAddress, "route-address")                                                       \
  X(RouteAddressSet, "route-address-set")                                                \
  X(RouteExcludeAddress, "route-exclude-address")                                        \
  X(RouteExcludeAddressSet, "route-exclude-address-set")                                 \
  X(IncludeInterface, "include-interface")                                               \
  X(ExcludeInterface, "exclude-interface")                                               \
  X(IncludeUID, "include-uid")                                                           \
  X(IncludeUIDRange, "include-uid-range")                                                \
  X(ExcludeUID, "exclude-uid")                                                           \
  X(ExcludeUIDRange, "exclude-uid-range")                                                \
  X(ExcludeSrcPort, "exclude-src-port")                                                  \
  X(ExcludeSrcPortRange, "exclude-src-port-range")                                       \
  X(ExcludeDstPort, "exclude-dst-port")                                                  \
  X(ExcludeDstPortRange, "exclude-dst-port-range")                                       \
  X(IncludeAndroidUser, "include-android-user")                                          \
  X(IncludePackage, "include-package")                                                   \
  X(ExcludePackage, "exclude-package")                                                   \
  X(IncludeMACAddress, "include-mac-address")                                            \
  X(ExcludeMACAddress, "exclude-mac-address")                                            \
  X(EndpointIndependentNat, "endpoint-independent-nat")                                  \
  X(UDPTimeout, "udp-timeout")                                                           \
  X(ICMPTimeout, "icmp-timeout")                                                         \
  X(DisableICMPForwarding, "disable-icmp-forwarding")                                    \
  X(CongestionController, "congestion-controller")                                       \
  X(FileDescriptor, "file-descriptor")                                                   \
  X(Inet4RouteAddress, "inet4-route-address")                                            \
  X(Inet6RouteAddress, "inet6-route-address")                                            \
  X(Inet4RouteExcludeAddress, "inet4-route-exclude-address")                             \
  X(Inet6RouteExcludeAddress, "inet6-route-exclude-address")                             \
  X(RecvMsgX, "recvmsgx")                                                                \
  X(SendMsgX, "sendmsgx")                                                                \
  X(ProcessorsPerChannel, "processors-per-channel")

namespace veltrane::structure {
template <typename T>
class Record;
}  // namespace veltrane::structure

namespace veltrane::config {

// The TUN settings; the empty record has everything off.
struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  int64_t MTU = 0;  // the unsigned values are range-checked after reading
  bool GSO = false;
  int64_t GSOMaxSize = 0;
  std::vector<std::string> Inet4Address;
  std::vector<std::string> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  int64_t AutoRedirectInputMark = 0;
  int64_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<std::string> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<std::string> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<std::string> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<int64_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<int64_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int64_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<int64_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  int64_t FileDescriptor = 0;
  std::vector<std::string> Inet4RouteAddress;
  std::vector<std::string> Inet6RouteAddress;
  std::vector<std::string> Inet4RouteExcludeAddress;
  std::vector<std::string> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
  int64_t ProcessorsPerChannel = 0;

  // Orders the lists whose order means nothing (prefixes by family, length,
  // then address); the loopback and port lists keep the order written.
  void Sort();
  // Every field in order; lists element by element, prefixes by value.
  bool Equal(const Tun& o) const;
  friend bool operator==(const Tun& a, const Tun& b) { return a.Equal(b); }
};

// The section as written, with the section's defaults; the stack stays a
// word until UnmarshalRawConfig reads it.
struct RawTun : Tun {
  RawTun();
  std::string StackWord = "mips";
  static void Describe(structure::Record<RawTun>& r);
};

// Reads the stack word and checks the address lists and the ranges of the
// unsigned numbers of the section.
Error CheckRawTun(RawTun& raw);

// The record: every key of the section, and as its only IPv4 address the
// address of the DNS section's IPv4 fake-IP range ("198.18.0.1/16" when it
// has none) with length 30.
Tun ParseTun(const RawTun& raw, const std::optional<netip::Prefix>& fakeIPRange);

// Whether the machine has a global IPv6 address; true when it cannot tell
// or when SKIP_SYSTEM_IPV6_CHECK reads as true.
bool VerifyIP6();

}  // namespace veltrane::config
