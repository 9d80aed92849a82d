#include "app/netif/netif.h"

#include "app/json/utf8.h"
#include "app/json/writer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace tamrix::netif {
namespace {

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

const char* DefaultLabel(Kind k) {
  switch (k) {
    case Kind::Wifi:
      return "Wi-Fi";
    case Kind::Tun:
      return "TUN";
    case Kind::Vpn:
      return "VPN";
    case Kind::Bridge:
      return "网桥";
    default:
      return "以太网";
  }
}

std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Wifi:
      return "wifi";
    case Kind::Ethernet:
      return "ethernet";
    case Kind::Tun:
      return "tun";
    case Kind::Vpn:
      return "vpn";
    case Kind::Bridge:
      return "bridge";
    case Kind::Loopback:
      return "loopback";
  }
  return "ethernet";
}

Kind Classify(const Adapter& a) {
  if (a.if_type == kTypeLoopback) return Kind::Loopback;
  std::string n = Lower(a.name);
  if (StartsWith(n, "tailscale") || StartsWith(n, "wg") || StartsWith(n, "wireguard")) return Kind::Vpn;
  if (StartsWith(n, "bridge") || StartsWith(n, "docker") || StartsWith(n, "br-")) return Kind::Bridge;
  if (a.if_type == kTypeWifi) return Kind::Wifi;
  if (a.if_type == kTypeTunnel) return Kind::Tun;
  if (a.if_type == kTypePpp) return a.up ? Kind::Tun : Kind::Ethernet;
  return Kind::Ethernet;
}

std::vector<NetInterface> ListNetInterfaces(const std::vector<Adapter>& adapters) {
  std::vector<NetInterface> out;
  for (const auto& a : adapters) {
    Kind k = Classify(a);
    if (k == Kind::Loopback || (a.ipv4.empty() && a.ipv6.empty())) continue;
    NetInterface n;
    n.name = json::Utf8Lossy(a.name);
    n.kind = k;
    if (a.mac) {
      const auto& m = *a.mac;
      n.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    n.addrs = a.ipv4;
    n.addrs.insert(n.addrs.end(), a.ipv6.begin(), a.ipv6.end());
    n.up = a.up;
    std::string friendly = json::Utf8Lossy(a.friendly_name);
    n.label = !friendly.empty() && friendly != a.name ? friendly : DefaultLabel(k);
    out.push_back(std::move(n));
  }
  return out;
}

std::string NetInterfacesJson(const std::vector<NetInterface>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& n : list) {
    w.BeginObject();
    w.Key("name").String(n.name);
    w.Key("kind").String(KindName(n.kind));
    w.Key("mac");
    if (n.mac) {
      w.String(*n.mac);
    } else {
      w.Null();
    }
    w.Key("addrs").BeginArray();
    for (const auto& a : n.addrs) w.String(a);
    w.EndArray();
    w.Key("status").String(n.up ? "up" : "down");
    w.Key("label").String(n.label);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::vector<Adapter> ReadAdapters(const std::string& sys) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Adapter> out;
  auto find = [&](const char* name) -> Adapter& {
    auto it = std::find_if(out.begin(), out.end(), [&](const Adapter& a) { return a.name == name; });
    if (it != out.end()) return *it;
    Adapter a;
    a.name = name;
    unsigned flags = 0;
    std::string base = sys + "/" + a.name;
    if (auto f = ReadLine(base + "/flags")) flags = static_cast<unsigned>(std::stoul(*f, nullptr, 16));
    int arp = -1;
    if (auto t = ReadLine(base + "/type")) arp = std::atoi(t->c_str());
    if ((flags & IFF_LOOPBACK) || arp == ARPHRD_LOOPBACK) {
      a.if_type = kTypeLoopback;
    } else if (Exists(base + "/wireless") || Exists(base + "/phy80211")) {
      a.if_type = kTypeWifi;
    } else if (Exists(base + "/tun_flags")) {
      a.if_type = kTypeTunnel;
    } else if (arp == ARPHRD_PPP) {
      a.if_type = kTypePpp;
    }
    auto oper = ReadLine(base + "/operstate").value_or("");
    a.up = oper == "up" || (oper == "unknown" && (flags & IFF_RUNNING));
    out.push_back(std::move(a));
    return out.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    Adapter& a = find(i->ifa_name);
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (i->ifa_addr->sa_family) {
      case AF_INET:
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf)) {
          a.ipv4.emplace_back(buf);
        }
        break;
      case AF_INET6:
        if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf)) {
          a.ipv6.emplace_back(buf);
        }
        break;
      case AF_PACKET: {
        auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
        if (ll->sll_halen == 6) {
          std::array<uint8_t, 6> m;
          std::copy(ll->sll_addr, ll->sll_addr + 6, m.begin());
          a.mac = m;
        }
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tamrix::netif
