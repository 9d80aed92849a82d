// The TUN inbound: the device, its routes and rules, the stack, and the
// handler that answers DNS itself and hands everything else to the tunnel.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/constant/enums.h"
#include "core/constant/tunnel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::listener::sing_tun {

// The listener's settings, read from the configuration's TUN record.
struct Options {
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<netip::Prefix> Inet4Address, Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  std::vector<netip::IPAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress, RouteExcludeAddress;
  std::vector<netip::Prefix> Inet4RouteAddress, Inet6RouteAddress, Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<int64_t> IncludeUID, ExcludeUID, ExcludeSrcPort, ExcludeDstPort;
  std::vector<std::string> IncludeUIDRange, ExcludeUIDRange, ExcludeSrcPortRange, ExcludeDstPortRange;
  std::vector<std::string> IncludeMACAddress, ExcludeMACAddress;
  int64_t UDPTimeout = 0;
  int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  int64_t FileDescriptor = 0;
};

class Listener {
 public:
  // Builds and starts everything; on a failure nothing it made is left.
  static Result<std::unique_ptr<Listener>> New(const Options& options, constant::TunnelPtr tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops and releases everything; the last error of the parts closed.
  Error Close();
  // Puts this listener's interface finder back when the slot is empty.
  void OnReload();
  const std::string& Address() const { return addrStr_; }
  const std::string& Name() const { return tunName_; }
  struct Parts;

 private:
  Listener() = default;
  std::string tunName_;
  std::string addrStr_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace veltrane::listener::sing_tun
