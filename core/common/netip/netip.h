// IP addresses as small values. An unset address is distinct from 0.0.0.0
// and ::, and IPv4 addresses have a 4-byte form of their own.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ip {
class address;
}

namespace veltrane::netip {

class IPAddr {
 public:
  IPAddr() = default;  // unset
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }
  static IPAddr V6(std::array<uint8_t, 16> b, std::string zone = {});
  // Dotted decimal IPv4 (no leading zeros) or IPv6 with an optional "%zone".
  static std::optional<IPAddr> Parse(std::string_view s);
  static IPAddr FromAsio(const boost::asio::ip::address& a);
  boost::asio::ip::address ToAsio() const;

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The 4-byte form of an IPv4-mapped address; any other address unchanged.
  IPAddr Unmap() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string zone) const;

  // The 4 bytes of an IPv4 address (valid only when Is4()).
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form: IPv4 addresses as ::ffff:a.b.c.d.
  std::array<uint8_t, 16> As16() const;
  // Raw bytes: 4 for IPv4, 16 for IPv6, none when unset.
  const uint8_t* data() const { return family_ == 4 ? bytes_.data() + 12 : bytes_.data(); }
  size_t size() const { return family_ == 4 ? 4 : family_ == 6 ? 16 : 0; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // Dotted decimal, RFC 5952 IPv6 (with "%zone"), "invalid IP" when unset.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  // Unset first, then IPv4, then IPv6; bytes compared in order.
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  // IPv4 is kept in the last four bytes so As16 needs only the prefix.
  std::array<uint8_t, 16> bytes_{};
  uint8_t family_ = 0;
  std::string zone_;
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;
  bool IsValid() const { return addr.IsValid(); }
  // "1.2.3.4:80", "[::1]:80"; "invalid AddrPort" when the address is unset.
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// A CIDR prefix such as 10.0.0.0/8.
class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr a, int bits) : addr_(std::move(a)), bits_(bits) {}
  static std::optional<Prefix> Parse(std::string_view s);
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  // Whether ip lies in the prefix (same family; zones are ignored).
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Splits "host:port" the way a URL authority is split: square brackets around
// an IPv6 host are removed. Fails on a missing port or stray brackets.
bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port,
                   std::string* err = nullptr);
// Joins a host and a port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace veltrane::netip
