#include "core/adapter/inbound/settings.h"

#include "core/common/atomic/atomic.h"

#include <algorithm>
#include <atomic>

namespace veltrane::adapter::inbound {
namespace {

PrefixesPtr Everything() {
  return std::make_shared<const Prefixes>(
      Prefixes{*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
}

// Each list is published whole; a check takes one reference.
struct Settings {
  atomic::TypedValue<PrefixesPtr> skipAuth{std::make_shared<const Prefixes>()};
  atomic::TypedValue<PrefixesPtr> allowed{Everything()};
  atomic::TypedValue<PrefixesPtr> disallowed{std::make_shared<const Prefixes>()};
  atomic::Bool tfo;
  atomic::Bool mptcp;
  std::atomic<int64_t> handshakeMs{kDefaultHandshakeTimeout.count()};
};

Settings& S() {
  static Settings* s = new Settings();
  return *s;
}

std::optional<netip::IPAddr> ReadIP(const net::Address& addr) {
  const auto& ip = addr.RawAddr().IP();
  if (!ip.IsValid()) return std::nullopt;
  return ip;
}

}  // namespace

void SetSkipAuthPrefixes(Prefixes prefixes) { S().skipAuth.Store(std::make_shared<const Prefixes>(std::move(prefixes))); }
PrefixesPtr SkipAuthPrefixes() { return S().skipAuth.Load(); }
void SetAllowedIPs(Prefixes prefixes) { S().allowed.Store(std::make_shared<const Prefixes>(std::move(prefixes))); }
PrefixesPtr AllowedIPs() { return S().allowed.Load(); }
void SetDisAllowedIPs(Prefixes prefixes) {
  S().disallowed.Store(std::make_shared<const Prefixes>(std::move(prefixes)));
}
PrefixesPtr DisAllowedIPs() { return S().disallowed.Load(); }
void SetTfo(bool tfo) { S().tfo.Store(tfo); }
bool Tfo() { return S().tfo.Load(); }
void SetMPTCP(bool mptcp) { S().mptcp.Store(mptcp); }
bool MPTCP() { return S().mptcp.Load(); }
void SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) timeout = kDefaultHandshakeTimeout;
  S().handshakeMs.store(timeout.count(), std::memory_order_relaxed);
}
void SetHandshakeTimeout(std::chrono::seconds timeout) {
  constexpr std::chrono::seconds kMax = std::chrono::hours(24 * 365);
  SetHandshakeTimeout(std::chrono::milliseconds(std::min(timeout, kMax)));
}
std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::milliseconds(S().handshakeMs.load(std::memory_order_relaxed));
}

bool prefixesContains(const Prefixes& prefixes, const netip::IPAddr& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  const netip::IPAddr plain = ip.Unmap().WithZone("");
  for (const auto& p : prefixes) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool IsRemoteAddrDisAllowed(const net::Address& addr) {
  auto ip = ReadIP(addr);
  if (!ip) return false;
  if (!prefixesContains(*AllowedIPs(), *ip)) return false;
  return !prefixesContains(*DisAllowedIPs(), *ip);
}

bool SkipAuthRemoteAddr(const net::Address& addr) {
  auto ip = ReadIP(addr);
  if (!ip) return false;
  return prefixesContains(*SkipAuthPrefixes(), *ip);
}

}  // namespace veltrane::adapter::inbound
