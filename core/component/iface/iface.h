// The machine's network interfaces: a snapshot of getifaddrs, shared and
// reused for 20 seconds (or until flushed), with lookups by name and by
// address and the source-address picks of the dialer.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::iface {

// "interface not found"
extern const Error ErrIfaceNotFound;
// "addr not found"
extern const Error ErrAddrNotFound;

// The interface flag bit that means "up".
inline constexpr uint32_t FlagUp = 1;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // empty when the link has none
  uint32_t Flags = 0;
  std::vector<netip::Prefix> Addresses;  // in the system's order

  bool Up() const { return (Flags & FlagUp) != 0; }
  // The prefix that contains destination, else the first address of the
  // family that is not link-local; ErrAddrNotFound when there is none. An
  // unset destination takes the first non-link-local address.
  Result<netip::Prefix> PickIPv4Addr(const netip::IPAddr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::IPAddr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

// One snapshot of the table; never changed once built.
class Snapshot {
 public:
  // Indexes interfaces in the given order: every one by name (a later name
  // replaces an earlier one), the addresses and prefixes of up ones only.
  static std::shared_ptr<const Snapshot> Build(std::vector<Interface> list);

  const std::map<std::string, InterfacePtr, std::less<>>& ByName() const { return by_name_; }
  Result<InterfacePtr> ResolveInterface(std::string_view name) const;
  // The up interface owning addr exactly, else the one with the longest
  // prefix containing it. addr is taken as given (no unmapping).
  Result<InterfacePtr> ResolveInterfaceByAddr(const netip::IPAddr& addr) const;
  bool IsLocalIp(const netip::IPAddr& addr) const;

 private:
  std::map<std::string, InterfacePtr, std::less<>> by_name_;
  std::map<netip::IPAddr, InterfacePtr> by_addr_;
  // Masked prefix (address, bits) to interface; searched longest first.
  std::map<std::pair<netip::IPAddr, int>, InterfacePtr> table_;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The current snapshot, built when there is none or the last result is
// older than 20 s; a failed build is reused like a snapshot.
Result<SnapshotPtr> getCache();
Result<InterfacePtr> ResolveInterface(std::string_view name);
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::IPAddr& addr);
bool IsLocalIp(const netip::IPAddr& addr);
// Drops the cached snapshot (and a build in progress); the next lookup builds anew.
void FlushInterfaceTable();

// A system address with its mask as a prefix: the mask's leading ones when
// it is one run of ones (else length 0), an IPv4-mapped address as IPv4
// under a 4-byte mask, a bare address (empty mask) as a host prefix. None
// for addresses of other lengths and lengths beyond the family.
std::optional<netip::Prefix> PrefixFromAddr(std::span<const uint8_t> ip, std::span<const uint8_t> mask);

// The interfaces as the system lists them now (getifaddrs).
Result<std::vector<Interface>> SystemInterfaces();

}  // namespace veltrane::iface
