#include "core/config/tun.h"
#include "core/config/tun_listener.h"

#include "core/config/sections.h"

#include "core/common/netip/netip.h"
#include "core/common/structure/structure.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/iface/iface.h"
#include "core/config/general.h"
#include "core/listener/sing_tun/tun.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace veltrane::config {

namespace {

// Invalid prefixes first, then IPv4, then IPv6; shorter first; then by address.
std::strong_ordering ComparePrefix(const std::optional<netip::Prefix>& a, const std::optional<netip::Prefix>& b) {
  int la = a ? a->Addr().BitLen() : 0, lb = b ? b->Addr().BitLen() : 0;
  if (auto c = la <=> lb; c != 0) return c;
  if (!a || !b) return std::strong_ordering::equal;
  if (auto c = a->Bits() <=> b->Bits(); c != 0) return c;
  return a->Addr() <=> b->Addr();
}

void SortPrefixes(std::vector<std::string>& list) {
  std::vector<std::pair<std::optional<netip::Prefix>, std::string>> keyed;
  keyed.reserve(list.size());
  for (std::string& s : list) {
    auto p = netip::Prefix::Parse(s);
    if (p && !p->IsValid()) p.reset();
    keyed.emplace_back(std::move(p), std::move(s));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return ComparePrefix(x.first, y.first) < 0; });
  for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
}

// Prefixes compare by address and length; texts that are no prefix by text.
bool SamePrefixes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto pa = netip::Prefix::Parse(a[i]), pb = netip::Prefix::Parse(b[i]);
    if (pa && pb ? !(*pa == *pb) : a[i] != b[i]) return false;
  }
  return true;
}

bool SameAddresses(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto pa = netip::IPAddr::Parse(a[i]), pb = netip::IPAddr::Parse(b[i]);
    if (pa && pb ? !(*pa == *pb) : a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

void Tun::Sort() {
  auto s = [](auto& list) { std::sort(list.begin(), list.end()); };
  s(DNSHijack);
  s(RouteAddressSet);
  s(RouteExcludeAddressSet);
  s(IncludeInterface);
  s(ExcludeInterface);
  s(IncludeUIDRange);
  s(ExcludeUIDRange);
  s(IncludePackage);
  s(ExcludePackage);
  s(IncludeMACAddress);
  s(ExcludeMACAddress);
  s(IncludeUID);
  s(ExcludeUID);
  s(IncludeAndroidUser);
  for (auto* list : {&Inet4Address, &Inet6Address, &RouteAddress, &RouteExcludeAddress, &Inet4RouteAddress,
                     &Inet6RouteAddress, &Inet4RouteExcludeAddress, &Inet6RouteExcludeAddress}) {
    SortPrefixes(*list);
  }
}

bool Tun::Equal(const Tun& o) const {
  // The exclude-port lists take part too: a reload that changes only them
  // must rebuild the rules that carry them.
  return Enable == o.Enable && Device == o.Device && Stack == o.Stack && DNSHijack == o.DNSHijack &&
         AutoRoute == o.AutoRoute && AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU && GSO == o.GSO &&
         GSOMaxSize == o.GSOMaxSize && SamePrefixes(Inet4Address, o.Inet4Address) &&
         SamePrefixes(Inet6Address, o.Inet6Address) && IPRoute2TableIndex == o.IPRoute2TableIndex &&
         IPRoute2RuleIndex == o.IPRoute2RuleIndex && AutoRedirect == o.AutoRedirect &&
         AutoRedirectInputMark == o.AutoRedirectInputMark && AutoRedirectOutputMark == o.AutoRedirectOutputMark &&
         AutoRedirectIPRoute2FallbackRuleIndex == o.AutoRedirectIPRoute2FallbackRuleIndex &&
         SameAddresses(LoopbackAddress, o.LoopbackAddress) && StrictRoute == o.StrictRoute &&
         SamePrefixes(RouteAddress, o.RouteAddress) && RouteAddressSet == o.RouteAddressSet &&
         SamePrefixes(RouteExcludeAddress, o.RouteExcludeAddress) &&
         RouteExcludeAddressSet == o.RouteExcludeAddressSet && IncludeInterface == o.IncludeInterface &&
         ExcludeInterface == o.ExcludeInterface && IncludeUID == o.IncludeUID &&
         IncludeUIDRange == o.IncludeUIDRange && ExcludeUID == o.ExcludeUID && ExcludeUIDRange == o.ExcludeUIDRange &&
         ExcludeSrcPort == o.ExcludeSrcPort && ExcludeSrcPortRange == o.ExcludeSrcPortRange &&
         ExcludeDstPort == o.ExcludeDstPort && ExcludeDstPortRange == o.ExcludeDstPortRange &&
         IncludeAndroidUser == o.IncludeAndroidUser && IncludePackage == o.IncludePackage &&
         ExcludePackage == o.ExcludePackage && IncludeMACAddress == o.IncludeMACAddress &&
         ExcludeMACAddress == o.ExcludeMACAddress && EndpointIndependentNat == o.EndpointIndependentNat &&
         UDPTimeout == o.UDPTimeout && ICMPTimeout == o.ICMPTimeout &&
         DisableICMPForwarding == o.DisableICMPForwarding && CongestionController == o.CongestionController &&
         FileDescriptor == o.FileDescriptor && SamePrefixes(Inet4RouteAddress, o.Inet4RouteAddress) &&
         SamePrefixes(Inet6RouteAddress, o.Inet6RouteAddress) &&
         SamePrefixes(Inet4RouteExcludeAddress, o.Inet4RouteExcludeAddress) &&
         SamePrefixes(Inet6RouteExcludeAddress, o.Inet6RouteExcludeAddress) && RecvMsgX == o.RecvMsgX &&
         SendMsgX == o.SendMsgX && ProcessorsPerChannel == o.ProcessorsPerChannel;
}

RawTun::RawTun() {
  Stack = constant::TUNStack::kMips;
  DNSHijack = {"0.0.0.0:53"};
  AutoRoute = true;
  AutoDetectInterface = true;
  Inet6Address = {"fdfe:dcba:9876::1/126"};
  RecvMsgX = true;
  ProcessorsPerChannel = 1;
}

void RawTun::Describe(structure::Record<RawTun>& r) {
  using S = RawTun;
  r.Field("Enable", &S::Enable, R"(yaml:"enable,omitempty")");
  r.Field("Device", &S::Device, R"(yaml:"device,omitempty")");
  r.Field("Stack", &S::StackWord, R"(yaml:"stack,omitempty")");
#define VELTRANE_TUN_DESCRIBE(field, key) r.Field(#field, &S::field, R"(yaml:")" key R"(,omitempty")");
  VELTRANE_TUN_KEYS_BEFORE_INET4(VELTRANE_TUN_DESCRIBE)
  VELTRANE_TUN_KEYS_AFTER_INET4(VELTRANE_TUN_DESCRIBE)
#undef VELTRANE_TUN_DESCRIBE
}

Error CheckRawTun(RawTun& raw) {
  if (UnmarshalText(Lower(raw.StackWord), raw.Stack)) return Error::New("invalid tun stack");
  struct List {
    std::string_view key;
    const std::vector<std::string>* list;
  };
  const List prefixLists[] = {{"inet6-address", &raw.Inet6Address},
                        {"route-address", &raw.RouteAddress},
                        {"route-exclude-address", &raw.RouteExcludeAddress},
                        {"inet4-route-address", &raw.Inet4RouteAddress},
                        {"inet6-route-address", &raw.Inet6RouteAddress},
                        {"inet4-route-exclude-address", &raw.Inet4RouteExcludeAddress},
                        {"inet6-route-exclude-address", &raw.Inet6RouteExcludeAddress}};
  for (const List& l : prefixLists) {
    auto list = ReadPrefixes(fmt::format("tun.{}", l.key), *l.list);
    if (!list) return list.error();
  }
  auto range = [](std::string_view key, int64_t v, int64_t max) -> Error {
    if (v < 0 || v > max) return Error::Format("tun.{}: {} is out of range 0 to {}", key, v, max);
    return {};
  };
  constexpr int64_t kU32 = 0xffffffffLL, kU16 = 0xffff;
  struct Number {
    std::string_view key;
    int64_t value, max;
  };
  const Number numbers[] = {{"mtu", raw.MTU, kU32},
                            {"gso-max-size", raw.GSOMaxSize, kU32},
                            {"auto-redirect-input-mark", raw.AutoRedirectInputMark, kU32},
                            {"auto-redirect-output-mark", raw.AutoRedirectOutputMark, kU32}};
  for (const Number& n : numbers) {
    if (Error err = range(n.key, n.value, n.max)) return err;
  }
  struct Numbers {
    std::string_view key;
    const std::vector<int64_t>* list;
    int64_t max;
  };
  const Numbers lists[] = {{"include-uid", &raw.IncludeUID, kU32},
                           {"exclude-uid", &raw.ExcludeUID, kU32},
                           {"exclude-src-port", &raw.ExcludeSrcPort, kU16},
                           {"exclude-dst-port", &raw.ExcludeDstPort, kU16}};
  for (const Numbers& l : lists) {
    for (int64_t v : *l.list) {
      if (Error err = range(l.key, v, l.max)) return err;
    }
  }
  for (size_t i = 0; i < raw.LoopbackAddress.size(); ++i) {
    if (!netip::IPAddr::Parse(raw.LoopbackAddress[i])) {
      return Error::Format("tun.loopback-address[{}]: invalid IP address {}", i,
                           textfmt::Quote(raw.LoopbackAddress[i]));
    }
  }
  return {};
}

Tun ParseTun(const RawTun& raw, const std::optional<netip::Prefix>& fakeIPRange) {
  Tun t = raw;  // every key, one to one
  netip::Prefix range = fakeIPRange ? *fakeIPRange : *netip::Prefix::Parse("198.18.0.1/16");
  t.Inet4Address = {netip::Prefix(range.Addr(), 30).String()};
  return t;
}

namespace {

std::vector<netip::Prefix> Prefixes(const std::vector<std::string>& list) {
  std::vector<netip::Prefix> out;
  for (const std::string& s : list) {
    if (auto p = netip::Prefix::Parse(s)) out.push_back(*p);
  }
  return out;
}

std::mutex g_tunMu;
std::unique_ptr<listener::sing_tun::Listener> g_tun;

}  // namespace

listener::sing_tun::Options ListenerOptions(const Tun& t) {
  listener::sing_tun::Options o;
  o.Device = t.Device;
  o.Stack = t.Stack;
  o.DNSHijack = t.DNSHijack;
  o.AutoRoute = t.AutoRoute;
  o.AutoDetectInterface = t.AutoDetectInterface;
  o.MTU = static_cast<uint32_t>(t.MTU);
  o.GSO = t.GSO;
  o.GSOMaxSize = static_cast<uint32_t>(t.GSOMaxSize);
  o.Inet4Address = Prefixes(t.Inet4Address);
  o.Inet6Address = Prefixes(t.Inet6Address);
  o.IPRoute2TableIndex = t.IPRoute2TableIndex;
  o.IPRoute2RuleIndex = t.IPRoute2RuleIndex;
  for (const std::string& a : t.LoopbackAddress) {
    if (auto ip = netip::IPAddr::Parse(a)) o.LoopbackAddress.push_back(*ip);
  }
  o.StrictRoute = t.StrictRoute;
  o.RouteAddress = Prefixes(t.RouteAddress);
  o.RouteExcludeAddress = Prefixes(t.RouteExcludeAddress);
  o.Inet4RouteAddress = Prefixes(t.Inet4RouteAddress);
  o.Inet6RouteAddress = Prefixes(t.Inet6RouteAddress);
  o.Inet4RouteExcludeAddress = Prefixes(t.Inet4RouteExcludeAddress);
  o.Inet6RouteExcludeAddress = Prefixes(t.Inet6RouteExcludeAddress);
  o.IncludeInterface = t.IncludeInterface;
  o.ExcludeInterface = t.ExcludeInterface;
  o.IncludeUID = t.IncludeUID;
  o.IncludeUIDRange = t.IncludeUIDRange;
  o.ExcludeUID = t.ExcludeUID;
  o.ExcludeUIDRange = t.ExcludeUIDRange;
  o.ExcludeSrcPort = t.ExcludeSrcPort;
  o.ExcludeSrcPortRange = t.ExcludeSrcPortRange;
  o.ExcludeDstPort = t.ExcludeDstPort;
  o.ExcludeDstPortRange = t.ExcludeDstPortRange;
  o.IncludeMACAddress = t.IncludeMACAddress;
  o.ExcludeMACAddress = t.ExcludeMACAddress;
  o.UDPTimeout = t.UDPTimeout;
  o.ICMPTimeout = t.ICMPTimeout;
  o.DisableICMPForwarding = t.DisableICMPForwarding;
  o.CongestionController = t.CongestionController;
  o.FileDescriptor = t.FileDescriptor;
  return o;
}

void ReCreateTun(Tun t, std::shared_ptr<constant::Tunnel> tunnel) {
  t.Sort();
  std::lock_guard lock(g_tunMu);
  if (t.Equal(TunInForce())) {
    if (g_tun) g_tun->OnReload();
    return;
  }
  if (g_tun) {
    (void)g_tun->Close();
    g_tun.reset();
  }
  if (t.Enable) {
    auto l = listener::sing_tun::Listener::New(ListenerOptions(t), std::move(tunnel));
    if (!l) {
      log::Errorln("Start TUN listening error: {}", l.error().Message());
      t.Enable = false;
    } else {
      g_tun = std::move(*l);
      log::Infoln("[TUN] Tun adapter listening at: {}", g_tun->Address());
    }
  }
  SetTunInForce(t);
}

void CloseTun() {
  std::lock_guard lock(g_tunMu);
  if (g_tun) {
    (void)g_tun->Close();
    g_tun.reset();
  }
}

bool VerifyIP6() {
  if (const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    std::string_view v(skip);
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  }
  auto list = iface::SystemInterfaces();
  if (!list) return true;
  for (const iface::Interface& i : *list) {
    for (const netip::Prefix& p : i.Addresses) {
      netip::IPAddr a = p.Addr().Unmap();
      if (a.Is6() && a.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

}  // namespace veltrane::config
