#include "core/component/iface/iface.h"

#include "core/common/singledo/singledo.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace veltrane::iface {

const Error ErrIfaceNotFound = Error::New("interface not found");
const Error ErrAddrNotFound = Error::New("addr not found");

namespace {

// The length of a mask that is one run of ones followed by zeros, else -1.
int CanonicalOnes(std::span<const uint8_t> mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    uint8_t b = mask[i];
    int n = std::countl_one(b);
    if (static_cast<uint8_t>(b << n) != 0) return -1;
    ones += n;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return -1;
    }
  }
  return ones;
}

std::optional<netip::IPAddr> AddrFromBytes(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return netip::IPAddr::V4({ip[0], ip[1], ip[2], ip[3]});
  if (ip.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return netip::IPAddr::V6(b);
  }
  return std::nullopt;
}

Result<netip::Prefix> PickIPAddr(const Interface& ifc, const netip::IPAddr& dst, bool want4) {
  std::optional<netip::Prefix> fallback;
  for (const auto& p : ifc.Addresses) {
    const auto& a = p.Addr();
    if (want4 ? !a.Is4() : (!a.IsValid() || a.Is4())) continue;
    if (!fallback && !a.IsLinkLocalUnicast()) {
      fallback = p;
      if (!dst.IsValid()) break;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (!fallback) return ErrAddrNotFound;
  return *fallback;
}

// The interface of an address label ("eth0:1"); Linux names never hold ':'.
std::string LinkName(const char* name) {
  std::string_view n(name);
  return std::string(n.substr(0, n.find(':')));
}

int Mtu(int sock, const std::string& name) {
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

std::optional<netip::Prefix> PrefixOf(const sockaddr* addr, const sockaddr* mask) {
  if (addr == nullptr) return std::nullopt;
  std::span<const uint8_t> ip, m;
  if (addr->sa_family == AF_INET) {
    ip = {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr), 4};
    if (mask != nullptr) m = {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4};
  } else if (addr->sa_family == AF_INET6) {
    ip = {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr), 16};
    if (mask != nullptr) {
      m = {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16};
    }
  } else {
    return std::nullopt;
  }
  return PrefixFromAddr(ip, m);
}

singledo::Single<SnapshotPtr>& Cache() {
  static singledo::Single<SnapshotPtr> single(std::chrono::seconds(20));
  return single;
}

}  // namespace

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::IPAddr& destination) const {
  return PickIPAddr(*this, destination, true);
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::IPAddr& destination) const {
  return PickIPAddr(*this, destination, false);
}

std::optional<netip::Prefix> PrefixFromAddr(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  auto a = AddrFromBytes(ip);
  if (!a) return std::nullopt;
  if (mask.empty()) {
    auto u = a->Unmap();
    return netip::Prefix(u, u.BitLen());
  }
  int ones = CanonicalOnes(mask);
  if (ones >= 0 && mask.size() == 4) a = a->Unmap();
  int bits = ones < 0 ? 0 : ones;
  netip::Prefix p(*a, bits);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

SnapshotPtr Snapshot::Build(std::vector<Interface> list) {
  auto s = std::make_shared<Snapshot>();
  for (auto& i : list) {
    auto ifc = std::make_shared<const Interface>(std::move(i));
    s->by_name_[ifc->Name] = ifc;
    if (!ifc->Up()) continue;
    for (const auto& p : ifc->Addresses) {
      s->by_addr_[p.Addr()] = ifc;
      auto m = p.Masked();
      s->table_[{m.Addr(), m.Bits()}] = ifc;
    }
  }
  return s;
}

Result<InterfacePtr> Snapshot::ResolveInterface(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return ErrIfaceNotFound;
  return it->second;
}

Result<InterfacePtr> Snapshot::ResolveInterfaceByAddr(const netip::IPAddr& addr) const {
  if (auto it = by_addr_.find(addr); it != by_addr_.end()) return it->second;
  InterfacePtr found;
  int best_bits = -1;
  for (const auto& [key, ifc] : table_) {
    if (key.second > best_bits && netip::Prefix(key.first, key.second).Contains(addr)) {
      best_bits = key.second;
      found = ifc;
    }
  }
  if (!found) return ErrIfaceNotFound;
  return found;
}

bool Snapshot::IsLocalIp(const netip::IPAddr& addr) const { return by_addr_.contains(addr); }

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return Error::Wrap("getifaddrs", Error(std::error_code(errno, std::system_category())));
  }
  std::vector<Interface> list;
  auto find = [&list](const std::string& name) -> Interface& {
    for (auto& i : list) {
      if (i.Name == name) return i;
    }
    Interface& i = list.emplace_back();
    i.Name = name;
    return i;
  };
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = LinkName(a->ifa_name);
    Interface& ifc = find(name);
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      ifc.Index = ll->sll_ifindex;
      ifc.Flags = a->ifa_flags;
      size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t b) { return b != 0; });
      if (nonzero) ifc.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
      continue;
    }
    // An address label carries the flags of its link when no link entry came first.
    if (ifc.Flags == 0) ifc.Flags = a->ifa_flags;
    if (auto p = PrefixOf(a->ifa_addr, a->ifa_netmask)) ifc.Addresses.push_back(*p);
  }
  ::freeifaddrs(head);
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& i : list) {
    if (i.Index == 0) i.Index = static_cast<int>(::if_nametoindex(i.Name.c_str()));
    i.MTU = Mtu(sock, i.Name);
  }
  if (sock >= 0) ::close(sock);
  return list;
}

Result<SnapshotPtr> getCache() {
  auto [snap, err, shared] = Cache().Do([]() -> Result<SnapshotPtr> {
    auto list = SystemInterfaces();
    if (!list) return list.error();
    return Snapshot::Build(std::move(*list));
  });
  if (err) return err;
  return snap;
}

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto c = getCache();
  if (!c) return c.error();
  return (*c)->ResolveInterface(name);
}

Result<InterfacePtr> ResolveInterfaceByAddr(const netip::IPAddr& addr) {
  auto c = getCache();
  if (!c) return c.error();
  return (*c)->ResolveInterfaceByAddr(addr);
}

bool IsLocalIp(const netip::IPAddr& addr) {
  auto c = getCache();
  return c && (*c)->IsLocalIp(addr);
}

void FlushInterfaceTable() { Cache().Reset(); }

}  // namespace veltrane::iface
