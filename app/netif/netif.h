// The machine's network interfaces for the web UI's rule editor: kind,
// physical address, unicast addresses, state and a display label, in the
// system's order, without loopback and address-less interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamrix::netif {

// IANA interface types the classification uses.
inline constexpr uint32_t kTypeEthernet = 6, kTypePpp = 23, kTypeLoopback = 24, kTypeWifi = 71, kTypeTunnel = 131;

struct Adapter {
  std::string name;
  std::string friendly_name;  // none on Linux: empty
  uint32_t if_type = kTypeEthernet;
  bool up = false;
  std::optional<std::array<uint8_t, 6>> mac;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

enum class Kind { Loopback, Wifi, Ethernet, Tun, Vpn, Bridge };

struct NetInterface {
  std::string name;
  Kind kind;
  std::optional<std::string> mac;
  std::vector<std::string> addrs;
  bool up;
  std::string label;
};

Kind Classify(const Adapter& a);
const char* KindName(Kind k);
std::vector<NetInterface> ListNetInterfaces(const std::vector<Adapter>& adapters);
std::string NetInterfacesJson(const std::vector<NetInterface>& list);

// The system's adapters from getifaddrs and /sys/class/net; empty on failure.
std::vector<Adapter> ReadAdapters(const std::string& sys_class_net = "/sys/class/net");

}  // namespace tamrix::netif
