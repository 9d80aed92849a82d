#include "core/component/tun/device.h"

#include "core/component/tun/netlink.h"
#include "core/component/tun/packet.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::tun {

namespace {

Error Errno(std::string_view what, int e) {
  return Error::Wrap(what, Error(std::error_code(e, std::system_category())));
}

Result<int> OpenQueue(std::string& name, int flags) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun", errno);
  ifreq req{};
  req.ifr_flags = static_cast<short>(flags);
  if (name.size() >= IFNAMSIZ) {
    ::close(fd);
    return Error::Format("tun name too long: {}", name);
  }
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    int e = errno;
    ::close(fd);
    return Errno("create tun interface", e);
  }
  name.assign(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  return fd;
}

Error AddAddress(Netlink& nl, int index, const netip::Prefix& p) {
  ifaddrmsg m{};
  m.ifa_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  m.ifa_prefixlen = static_cast<uint8_t>(p.Bits());
  m.ifa_index = static_cast<uint32_t>(index);
  // An IPv6 address is usable at once: nothing else is on this link.
  if (p.Addr().Is6()) m.ifa_flags = IFA_F_NODAD;
  Message msg(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &m, sizeof m);
  msg.Addr(IFA_LOCAL, p.Addr()).Addr(IFA_ADDRESS, p.Addr());
  if (Error err = nl.Request(msg)) return Error::Wrap("add address " + p.String(), err);
  return {};
}

}  // namespace

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& o) {
  std::unique_ptr<Device> d(new Device);
  d->mtu_ = o.mtu;
  if (o.fileDescriptor > 0) {
    d->adopted_ = true;
    d->fds_.push_back(o.fileDescriptor);
    ifreq req{};
    if (::ioctl(o.fileDescriptor, TUNGETIFF, &req) != 0) return Errno("read tun interface", errno);
    d->name_.assign(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  } else {
    int flags = IFF_TUN | IFF_NO_PI;
    if (o.queues > 1) flags |= IFF_MULTI_QUEUE;
    if (o.vnetHdr) flags |= IFF_VNET_HDR;
    d->name_ = o.name;
    for (int q = 0; q < std::max(1, o.queues); ++q) {
      auto fd = OpenQueue(d->name_, flags);
      if (!fd) return fd.error();
      d->fds_.push_back(*fd);
    }
    if (o.vnetHdr) {
      // Checksums and TCP segmentation are left to us: the kernel hands
      // over segments up to 64 KiB with partial checksums and takes them back so.
      int size = sizeof(VnetHdr);
      if (::ioctl(d->fds_[0], TUNSETVNETHDRSZ, &size) != 0) return Errno("set tun virtio header size", errno);
      unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(d->fds_[0], TUNSETOFFLOAD, offloads) != 0) return Errno("set tun offloads", errno);
      d->vnetHdr_ = true;
    }
  }
  d->index_ = static_cast<int>(::if_nametoindex(d->name_.c_str()));
  if (d->index_ == 0) return Errno("find tun interface " + d->name_, errno);

  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = d->index_;
  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  Message up(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &link, sizeof link);
  up.U32(IFLA_MTU, o.mtu);
  // The MTU before the addresses: IPv6 refuses a link below 1280.
  if (Error err = nl->Request(up)) return Error::Wrap("set tun interface up", err);
  if (d->vnetHdr_ && o.gsoMaxSize > 0) {
    // Older kernels keep their own limit: a refusal leaves the default.
    Message gso(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &link, sizeof link);
    gso.U32(IFLA_GSO_MAX_SIZE, std::min<uint32_t>(o.gsoMaxSize, 65536));
    (void)nl->Request(gso);
  }
  for (const auto* list : {&o.inet4Address, &o.inet6Address}) {
    for (const netip::Prefix& p : *list) {
      if (Error err = AddAddress(*nl, d->index_, p)) return err;
    }
  }
  return d;
}

void Device::Close() {
  if (!adopted_) {
    for (int fd : fds_) ::close(fd);
  }
  fds_.clear();
}

Device::~Device() { Close(); }

}  // namespace veltrane::tun
