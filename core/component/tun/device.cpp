#include "core/component/tun/device.h"

#include "core/component/tun/netlink.h"
#include "core/component/tun/packet.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace veltrane::tun {

namespace {

Error Errno(std::string_view what, int e) {
  return Error::Wrap(what, Error(std::error_code(e, std::system_category())));
}

// What the kernel says of an existing interface of that name.
struct Link {
  std::string kind;        // "tun" for TUN and TAP devices, "" for the loopback
  bool tap = false;
  bool multiQueue = false;
  std::optional<uint32_t> queues;  // a multi-queue device's attached and disabled ones
  bool carrier = false;            // a TUN has it while any queue is attached
  bool Held() const { return queues ? *queues > 0 : carrier; }
};

void ForEachNested(std::span<const uint8_t> b, const std::function<void(uint16_t, std::span<const uint8_t>)>& each) {
  size_t off = 0;
  while (off + sizeof(rtattr) <= b.size()) {
    rtattr a;
    std::memcpy(&a, b.data() + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > b.size()) return;
    each(a.rta_type & NLA_TYPE_MASK, b.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += RTA_ALIGN(a.rta_len);
  }
}

uint32_t U32Of(std::span<const uint8_t> p) {
  uint32_t v = 0;
  std::memcpy(&v, p.data(), std::min(p.size(), sizeof v));
  return v;
}

// nullopt when no interface has that name.
Result<std::optional<Link>> FindLink(const std::string& name) {
  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  Message get(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, &m, sizeof m);
  get.Str(IFLA_IFNAME, name);
  std::optional<Link> found;
  Error err = nl->Dump(get, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    Link l;
    uint32_t queues = 0;
    bool counted = false;
    ForEachAttr(h, sizeof(ifinfomsg), [&](uint16_t type, std::span<const uint8_t> p) {
      if ((type & NLA_TYPE_MASK) == IFLA_CARRIER && !p.empty()) l.carrier = p[0] != 0;
      if ((type & NLA_TYPE_MASK) != IFLA_LINKINFO) return;
      ForEachNested(p, [&](uint16_t t, std::span<const uint8_t> q) {
        if (t == IFLA_INFO_KIND) {
          const auto* c = reinterpret_cast<const char*>(q.data());
          l.kind.assign(c, ::strnlen(c, q.size()));
        }
        if (t != IFLA_INFO_DATA) return;
        ForEachNested(q, [&](uint16_t k, std::span<const uint8_t> v) {
          if (v.empty()) return;
          if (k == IFLA_TUN_TYPE) l.tap = v[0] == IFF_TAP;
          if (k == IFLA_TUN_MULTI_QUEUE) l.multiQueue = v[0] != 0;
          if (k == IFLA_TUN_NUM_QUEUES || k == IFLA_TUN_NUM_DISABLED_QUEUES) {
            queues += U32Of(v);
            counted = true;
          }
        });
      });
    });
    if (counted) l.queues = queues;
    found = std::move(l);
  });
  if (err) {
    if (err.Code() == std::errc::no_such_device) return std::optional<Link>();
    return Error::Wrap("look up interface " + name, err);
  }
  return found;
}

Error InUse(const std::string& name) {
  return Error::Format("tun device {} is already in use: stop what holds it or choose another device name", name);
}

// Why an existing interface cannot become our device, or nothing when it can.
Error Refusal(const std::string& name, const Link& l, bool multiQueue) {
  if (l.kind != "tun") {
    std::string kind = l.kind.empty() ? std::string() : " but is a " + l.kind + " interface";
    return Error::Format("interface {} exists{} and is not a TUN device: choose another device name", name, kind);
  }
  if (l.tap) return Error::Format("interface {} is a TAP device, not a TUN one: choose another device name", name);
  if (l.Held()) return InUse(name);
  if (l.multiQueue != multiQueue) {
    return Error::Format("tun device {} exists in {} mode: delete it or choose another device name", name,
                         l.multiQueue ? "multi-queue" : "single-queue");
  }
  return {};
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
    if (e == EBUSY && !name.empty()) return InUse(name);
    if (e == EINVAL && !name.empty()) {
      // An interface of that name came meanwhile, or the kernel refused it for a reason of its own.
      if (auto l = FindLink(name); l && *l) {
        if (Error why = Refusal(name, **l, (flags & IFF_MULTI_QUEUE) != 0)) return why;
      }
    }
    return Errno("create tun interface " + (name.empty() ? std::string("(any name)") : name), e);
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
    // A multi-queue device held by another program would take us in as
    // more of its queues and share its packets with us: refuse it, as the
    // kernel refuses a single-queue one.
    if (d->name_.size() >= IFNAMSIZ) return Error::Format("tun name too long: {}", d->name_);
    if (!d->name_.empty()) {
      auto l = FindLink(d->name_);
      if (!l) return l.error();
      if (*l) {
        if (Error why = Refusal(d->name_, **l, (flags & IFF_MULTI_QUEUE) != 0)) return why;
      }
    }
    for (int q = 0; q < std::max(1, o.queues); ++q) {
      auto fd = OpenQueue(d->name_, flags);
      if (!fd) return fd.error();
      d->fds_.push_back(*fd);
    }
    if (flags & IFF_MULTI_QUEUE) {
      // Another program that joined between the look and our queues.
      auto l = FindLink(d->name_);
      if (l && *l && (*l)->queues && *(*l)->queues > d->fds_.size()) return InUse(d->name_);
    }
    if (o.vnetHdr) {
      // Checksums, and with gso TCP segmentation, are left to us: the kernel
      // hands over packets (or segments up to 64 KiB) with partial checksums
      // and takes them back so, summing nothing it made itself.
      int size = sizeof(VnetHdr);
      if (::ioctl(d->fds_[0], TUNSETVNETHDRSZ, &size) != 0) return Errno("set tun virtio header size", errno);
      unsigned offloads = TUN_F_CSUM | (o.gso ? TUN_F_TSO4 | TUN_F_TSO6 : 0u);
      if (::ioctl(d->fds_[0], TUNSETOFFLOAD, offloads) != 0) return Errno("set tun offloads", errno);
      d->vnetHdr_ = true;
      d->gso_ = o.gso;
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
  if (d->gso_ && o.gsoMaxSize > 0) {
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
