#include "core/component/process/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace veltrane::process {

const Error ErrInvalidNetwork = Error::New("invalid network");
const Error ErrNotFound = Error::New("process not found");
const Error ErrPlatformNotSupport = Error::New("not support on this platform");

namespace {

struct Socket {
  uint32_t uid = 0;
  uint32_t inode = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

netip::IPAddr FromDiag(const uint32_t* raw32, size_t alen) {
  std::array<uint8_t, 16> raw{};
  std::memcpy(raw.data(), raw32, alen);
  netip::IPAddr a = alen == 4 ? netip::IPAddr::V4({raw[0], raw[1], raw[2], raw[3]}) : netip::IPAddr::V6(raw);
  return a.Unmap();
}

// Dumps one sock_diag table and returns the row that owns addr:port. Several
// connections to different destinations may share one local address and
// port; then the one connected to one of peers is taken, else the first.
Result<std::optional<Socket>> Search(int family, int protocol, const netip::IPAddr& addr, uint16_t port,
                                     std::span<const netip::AddrPort> peers) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Error::Format("sock_diag: {}", std::strerror(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = uint8_t(protocol);
  // Every state of a connected TCP socket, so that a client which has
  // already half-closed (FIN_WAIT) still counts; listeners and TIME_WAIT
  // rows own no process.
  constexpr uint32_t kConnected = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) |
                                  (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT) |
                                  (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);
  msg.req.idiag_states = protocol == IPPROTO_TCP ? kConnected : 0xffffffffu;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&nl), sizeof nl) < 0) {
    return Error::Format("sock_diag: {}", std::strerror(errno));
  }
  const size_t alen = family == AF_INET ? 4 : 16;
  std::optional<Socket> found;
  bool toPeer = false;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Format("sock_diag: {}", std::strerror(errno));
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
    for (; NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return Error::New("sock_diag: request refused");
      if (toPeer) continue;  // drain the dump
      auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port) continue;
      const netip::IPAddr local = FromDiag(d->id.idiag_src, alen);
      const bool match = local == addr.Unmap() || (protocol == IPPROTO_UDP && local.IsUnspecified());
      if (!match) continue;
      const netip::AddrPort remote{FromDiag(d->id.idiag_dst, alen), ntohs(d->id.idiag_dport)};
      toPeer = std::any_of(peers.begin(), peers.end(), [&](const netip::AddrPort& p) {
        return p.port == remote.port && p.addr.Unmap() == remote.addr;
      });
      if (!found || toPeer) found = Socket{d->idiag_uid, d->idiag_inode};
    }
  }
}

// The process holding the socket inode, from /proc/<pid>/fd.
std::optional<int> PidOfInode(uint32_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> pid;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, size_t(n)) == want) {
        pid = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(fds);
    if (pid) break;
  }
  ::closedir(proc);
  return pid;
}

}  // namespace

Result<Owner> FindProcess(std::string_view network, const netip::IPAddr& src, uint16_t port,
                          std::span<const netip::AddrPort> peers) {
  int protocol = 0;
  if (network == "tcp") protocol = IPPROTO_TCP;
  else if (network == "udp") protocol = IPPROTO_UDP;
  else return ErrInvalidNetwork;
  const bool v4 = !src.IsValid() || src.Unmap().Is4();
  // An IPv4 peer of a dual-stack socket shows in the IPv6 table as a mapped address.
  std::vector<int> families = v4 ? std::vector<int>{AF_INET, AF_INET6} : std::vector<int>{AF_INET6};
  std::optional<Socket> sock;
  for (int family : families) {
    auto r = Search(family, protocol, src, port, peers);
    if (!r) return r.error();
    if (*r) {
      sock = *r;
      break;
    }
  }
  if (!sock) return ErrNotFound;
  auto pid = PidOfInode(sock->inode);
  if (!pid) return ErrNotFound;
  char path[4096];
  const std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
  ssize_t n = ::readlink(exe.c_str(), path, sizeof path);
  if (n < 0) return Error::Format("readlink {}: {}", exe, std::strerror(errno));
  return Owner{sock->uid, *pid, std::string(path, size_t(n))};
}

Result<ProcessName> FindProcessName(std::string_view network, const netip::IPAddr& src, uint16_t port,
                                    std::span<const netip::AddrPort> peers) {
  auto o = FindProcess(network, src, port, peers);
  if (!o) return o.error();
  return ProcessName{o->uid, std::move(o->path)};
}

Result<std::string> FindPackageName(const constant::Metadata&) { return ErrPlatformNotSupport; }

}  // namespace veltrane::process
