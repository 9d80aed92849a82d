#include "core/component/tun/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::tun {

namespace {

Error Errno(std::string_view what, int e) {
  return Error::Wrap(what, Error(std::error_code(e, std::system_category())));
}

constexpr size_t Align(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

Message::Message(uint16_t type, uint16_t flags, const void* fixed, size_t fixedLen) {
  buf_.resize(NLMSG_HDRLEN + Align(fixedLen));
  std::memcpy(buf_.data() + NLMSG_HDRLEN, fixed, fixedLen);
  nlmsghdr* h = Header();
  h->nlmsg_len = static_cast<uint32_t>(buf_.size());
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
}

nlmsghdr* Message::Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

Message& Message::Attr(uint16_t type, const void* data, size_t len) {
  size_t at = buf_.size();
  buf_.resize(at + Align(RTA_LENGTH(len)));
  rtattr a{};
  a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  a.rta_type = type;
  std::memcpy(buf_.data() + at, &a, sizeof a);
  if (len > 0) std::memcpy(buf_.data() + at + RTA_LENGTH(0), data, len);
  Header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  return *this;
}

Message& Message::Str(uint16_t type, std::string_view s) {
  std::vector<char> z(s.begin(), s.end());
  z.push_back('\0');
  return Attr(type, z.data(), z.size());
}

Message Message::As(uint16_t type, uint16_t flags) const {
  Message m;
  m.buf_ = buf_;
  m.Header()->nlmsg_type = type;
  m.Header()->nlmsg_flags = flags;
  return m;
}

uint16_t Message::Type() const { return reinterpret_cast<const nlmsghdr*>(buf_.data())->nlmsg_type; }

Message Message::Raw(std::vector<uint8_t> bytes) {
  Message m;
  m.buf_ = std::move(bytes);
  return m;
}

Message Message::Raw(const nlmsghdr* h, uint16_t type, uint16_t flags) {
  const auto* p = reinterpret_cast<const uint8_t*>(h);
  Message m = Raw(std::vector<uint8_t>(p, p + h->nlmsg_len));
  m.Header()->nlmsg_type = type;
  m.Header()->nlmsg_flags = flags;
  return m;
}

Result<Netlink> Netlink::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errno("open rtnetlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Errno("bind rtnetlink socket", e);
  }
  return Netlink(fd);
}

Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

Error Netlink::Send(const Message& m) {
  std::vector<uint8_t> b = m.Bytes();
  reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_seq = ++seq_;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errno("send rtnetlink request", errno);
  return {};
}

Error Netlink::Request(const Message& m) {
  return Dump(m, nullptr);
}

Error Netlink::Dump(const Message& m, const std::function<void(const nlmsghdr*)>& each) {
  if (Error err = Send(m)) return err;
  const uint32_t seq = seq_;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Errno("read rtnetlink answer", errno);
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::New("short rtnetlink error message");
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        return Error(std::error_code(-e->error, std::system_category()));
      }
      if (each) each(h);
    }
  }
}

void ForEachAttr(const nlmsghdr* h, size_t fixedLen,
                 const std::function<void(uint16_t, std::span<const uint8_t>)>& each) {
  size_t off = NLMSG_HDRLEN + Align(fixedLen);
  if (h->nlmsg_len < off) return;
  const auto* base = reinterpret_cast<const uint8_t*>(h);
  size_t end = h->nlmsg_len;
  while (off + sizeof(rtattr) <= end) {
    rtattr a;
    std::memcpy(&a, base + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > end) return;
    each(a.rta_type, std::span<const uint8_t>(base + off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    off += Align(a.rta_len);
  }
}

}  // namespace veltrane::tun
