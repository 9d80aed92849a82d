// Network address objects as connections report them.
#pragma once

#include "core/common/netip/netip.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::net {

class Address {
 public:
  enum class Kind : uint8_t {
    kNone,   // absent
    kTCP,    // a TCP socket address (IP and port)
    kUDP,    // a UDP socket address (IP and port)
    kUnix,   // a Unix socket path
    kSocks,  // a proxy-protocol destination: IP or host name, and port
    kCustom, // a chosen network name and text over a real address
  };

  Address() = default;
  static Address TCP(netip::AddrPort ap) { return Address(Kind::kTCP, std::move(ap.addr), {}, ap.port); }
  static Address UDP(netip::AddrPort ap) { return Address(Kind::kUDP, std::move(ap.addr), {}, ap.port); }
  static Address Unix(std::string path) { return Address(Kind::kUnix, {}, std::move(path), 0); }
  // A destination by IP, or by name when ip is unset.
  static Address Socks(netip::IPAddr ip, std::string host, uint16_t port) {
    return Address(Kind::kSocks, std::move(ip), std::move(host), port);
  }
  // "host:port" read as a destination (an IP host becomes an IP).
  static Address ParseSocks(std::string_view hostport);
  // Reports network and text as given while carrying raw, whose IP, host
  // and port it answers with.
  static Address Custom(std::string network, std::string text, Address raw);

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::kNone; }
  // "tcp", "udp", "unix", a custom address's network, or "" for the others.
  std::string_view Network() const;
  bool IsCustom() const { return kind_ == Kind::kCustom; }
  // The real address under a custom address; any other address itself.
  const Address& RawAddr() const;
  const netip::IPAddr& IP() const { return ip_; }
  // The host name of a name destination (empty for IP addresses).
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  bool IsFqdn() const;
  netip::AddrPort AddrPort() const { return {ip_, port_}; }
  // "1.2.3.4:80", "[::1]:80", "example.com:443", a Unix path, a custom
  // address's text, "<nil>".
  std::string String() const;

  friend bool operator==(const Address& a, const Address& b);

 private:
  struct CustomRep;
  Address(Kind k, netip::IPAddr ip, std::string host, uint16_t port)
      : kind_(k), ip_(std::move(ip)), host_(std::move(host)), port_(port) {}
  Kind kind_ = Kind::kNone;
  netip::IPAddr ip_;
  std::string host_;
  uint16_t port_ = 0;
  // Set for custom addresses only; shared, since addresses are copied freely.
  std::shared_ptr<const CustomRep> custom_;
};

struct Address::CustomRep {
  std::string network;
  std::string text;
  Address raw;
};

}  // namespace veltrane::net
