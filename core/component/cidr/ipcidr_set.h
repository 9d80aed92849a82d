// A set of IPv4 and IPv6 addresses given as CIDR prefixes, kept as sorted
// ranges and searched by bisection. It is filled prefix by prefix, merged
// once, and then only read (by any number of tasks at once).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::cidr {

// An address as a 128-bit number; IPv4 in the low 32 bits.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend auto operator<=>(const U128&, const U128&) = default;
  friend bool operator==(const U128&, const U128&) = default;
};

// An inclusive range of addresses of one family.
struct IPRange {
  uint8_t family = 4;  // 4 or 6
  U128 from, to;
  netip::IPAddr From() const;
  netip::IPAddr To() const;
  static IPRange Of(const netip::IPAddr& from, const netip::IPAddr& to);
  friend bool operator==(const IPRange&, const IPRange&) = default;
};

// The numeric form of an address; zones are dropped.
U128 ToU128(const netip::IPAddr& ip);

class IpCidrSet {
 public:
  IpCidrSet() = default;

  // Parses "address/length" (IPv4 or IPv6, no zone) and adds it.
  Error AddIpCidrForString(std::string_view text);
  // Adds the prefix's range, host bits cleared up to host bits set; fails
  // with "not valid ipcidr range: %s" for a prefix that makes no range.
  Error AddIpCidr(const netip::Prefix& prefix);
  // Sorts the ranges (IPv4 before IPv6) and joins overlapping and adjacent
  // ones. Cannot fail.
  void Merge();

  // Whether the address (zone ignored) lies in a range of its own family;
  // an IPv4-mapped IPv6 address is IPv6 here. Needs a merged set.
  bool IsContain(const netip::IPAddr& ip) const;
  bool MatchIp(const netip::IPAddr& ip) const { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const { return rr_.empty(); }
  size_t Len() const { return rr_.size(); }

  // The smallest prefix lists covering each range, range after range,
  // until visit gives false.
  void Foreach(const std::function<bool(const netip::Prefix&)>& visit) const;
  // The ranges themselves (no copy); valid while the set lives.
  const std::vector<IPRange>& ToIPSet() const { return rr_; }

  // Version byte 1, the range count (signed 64-bit big-endian), then per
  // range its first and last address as 16 bytes (IPv4 mapped).
  void WriteBin(std::vector<uint8_t>& out) const;

 private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in);
  std::vector<IPRange> rr_;
};

// Reads the form WriteBin writes from the front of in and advances it.
// Fails with "version is invalid", "length is invalid" (also for a count
// the input cannot hold), "EOF"/"unexpected EOF" on short input, and
// "ranges are not in order" for ranges that are not sorted and disjoint:
// bisection over such a list would give wrong answers.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in);

}  // namespace veltrane::cidr
