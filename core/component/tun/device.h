// The TUN device: /dev/net/tun without packet information, one descriptor
// per queue, the link's MTU and state set over rtnetlink.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::tun {

struct DeviceOptions {
  std::string name;      // "" lets the kernel pick one
  uint32_t mtu = 9000;
  int queues = 1;        // more than one opens a multi-queue device
  // virtio-net headers: the kernel hands over and takes back TCP and UDP
  // with partial checksums, which neither side then sums
  bool vnetHdr = false;
  bool gso = false;  // with vnetHdr: TCP in segments of up to gsoMaxSize, not single packets
  uint32_t gsoMaxSize = 0;
  int fileDescriptor = 0;  // an already open device is used as it is
  std::vector<netip::Prefix> inet4Address, inet6Address;
};

class Device {
 public:
  // Opens (or adopts) the device, gives it its addresses and MTU and sets it up.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& o);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  uint32_t MTU() const { return mtu_; }
  // Every packet read or written starts with a VnetHdr (packet.h).
  bool Offloads() const { return vnetHdr_; }
  // With Offloads: TCP may come in segments larger than the MTU.
  bool Segments() const { return gso_; }
  // One non-blocking descriptor per queue, owned by the device.
  const std::vector<int>& Queues() const { return fds_; }
  // Closes every queue: the kernel removes the device with its addresses and routes.
  void Close();

 private:
  Device() = default;
  std::string name_;
  int index_ = 0;
  uint32_t mtu_ = 0;
  bool adopted_ = false;
  bool vnetHdr_ = false;
  bool gso_ = false;
  std::vector<int> fds_;
};

}  // namespace veltrane::tun
