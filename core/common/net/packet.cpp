#include "core/common/net/packet.h"
#include "core/common/net/sockaddr.h"

#include <boost/asio/dispatch.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace veltrane::net {

Address FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &a.sin_addr, 4);
    return Address::UDP({netip::IPAddr::V4(b), ntohs(a.sin_port)});
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a.sin6_addr, 16);
    std::string zone = a.sin6_scope_id ? std::to_string(a.sin6_scope_id) : std::string();
    return Address::UDP({netip::IPAddr::V6(b, std::move(zone)).Unmap(), ntohs(a.sin6_port)});
  }
  return {};
}

socklen_t ToSockaddr(const netip::IPAddr& ip, uint16_t port, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET && ip.Is4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    auto b = ip.As4();
    std::memcpy(&a.sin_addr, b.data(), 4);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  auto b = ip.As16();
  std::memcpy(&a.sin6_addr, b.data(), 16);
  a.sin6_scope_id = static_cast<uint32_t>(ip.ToAsio().is_v6() ? ip.ToAsio().to_v6().scope_id() : 0);
  return sizeof a;
}

namespace {

constexpr size_t kMaxMsgs = 64;          // datagrams or segmented runs per system call
constexpr size_t kMaxSegments = 64;      // the kernel's limit for one segmented send
constexpr size_t kMaxSegmentedBytes = 65000;  // below the 64 KiB of one IP packet with headers

}  // namespace

int RecvSome(int fd, PacketBatch& batch, bool gro) {
  auto room = batch.Storage();
  const size_t slot = std::min(room.size(), gro ? UdpConn::kGroSlot : buf::PacketBufferSize);
  constexpr size_t kCmsg = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) std::array<std::array<uint8_t, kCmsg>, kMaxMsgs> cmsgs;
  const size_t n = std::clamp<size_t>(room.size() / slot, 1, kMaxMsgs);
  std::array<mmsghdr, kMaxMsgs> msgs;
  std::array<iovec, kMaxMsgs> iov;
  std::array<sockaddr_storage, kMaxMsgs> names;
  for (size_t i = 0; i < n; i++) {
    iov[i] = {room.data() + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (gro) {
      msgs[i].msg_hdr.msg_control = cmsgs[i].data();
      msgs[i].msg_hdr.msg_controllen = kCmsg;
    }
  }
  int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  for (int i = 0; i < got; i++) {
    auto len = std::min<size_t>(msgs[i].msg_len, slot);
    const uint8_t* p = room.data() + static_cast<size_t>(i) * slot;
    size_t seg = 0;
    if (gro) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          seg = static_cast<size_t>(v);
        }
      }
    }
    auto from = FromSockaddr(names[i]);
    if (seg == 0 || seg >= len) {
      batch.Add({p, len}, from);
      continue;
    }
    for (size_t off = 0; off < len; off += seg) batch.Add({p + off, std::min(seg, len - off)}, from);
  }
  return got;
}

ssize_t SendSome(int fd, std::span<const std::span<const uint8_t>> datagrams, size_t from, sockaddr_storage& name,
                 socklen_t namelen, bool gso, bool* segmented) {
  constexpr size_t kCmsg = CMSG_SPACE(sizeof(uint16_t));
  constexpr size_t kMaxIov = 512;
  std::array<mmsghdr, kMaxMsgs> msgs;
  std::array<iovec, kMaxIov> iov;
  std::array<size_t, kMaxMsgs> covers;
  alignas(cmsghdr) std::array<std::array<uint8_t, kCmsg>, kMaxMsgs> cmsgs;
  size_t m = 0, v = 0;
  for (size_t i = from; i < datagrams.size() && m < kMaxMsgs && v < kMaxIov; m++) {
    const auto& first = datagrams[i];
    const size_t size = first.size();
    const size_t v0 = v;
    iov[v++] = {const_cast<uint8_t*>(first.data()), size};
    size_t j = i + 1, total = size;
    while (gso && size > 0 && j < datagrams.size() && j - i < kMaxSegments &&
           datagrams[j - 1].size() == size && datagrams[j].size() <= size && datagrams[j].size() > 0 &&
           total + datagrams[j].size() <= kMaxSegmentedBytes) {
      const auto& d = datagrams[j];
      if (d.data() == static_cast<const uint8_t*>(iov[v - 1].iov_base) + iov[v - 1].iov_len) {
        iov[v - 1].iov_len += d.size();
      } else if (v < kMaxIov) {
        iov[v++] = {const_cast<uint8_t*>(d.data()), d.size()};
      } else {
        break;
      }
      total += d.size();
      j++;
    }
    msgs[m] = {};
    msgs[m].msg_hdr.msg_name = &name;
    msgs[m].msg_hdr.msg_namelen = namelen;
    msgs[m].msg_hdr.msg_iov = &iov[v0];
    msgs[m].msg_hdr.msg_iovlen = v - v0;
    if (j - i > 1) {
      msgs[m].msg_hdr.msg_control = cmsgs[m].data();
      msgs[m].msg_hdr.msg_controllen = kCmsg;
      cmsghdr* cm = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      auto seg = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    covers[m] = j - i;
    i = j;
  }
  *segmented = m > 0 && covers[0] > 1;
  int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return -1;
  ssize_t n = 0;
  for (int k = 0; k < sent; k++) n += static_cast<ssize_t>(covers[static_cast<size_t>(k)]);
  return n;
}

void PacketBatch::Clear() {
  count_ = 0;
  held_.Release();
}

std::span<uint8_t> PacketBatch::Storage() {
  // Not zeroed: only the pages the kernel writes are ever touched.
  if (!storage_) storage_.reset(new uint8_t[room_]);
  return {storage_.get(), room_};
}

void PacketBatch::Add(std::span<const uint8_t> bytes, const Address& from) {
  if (count_ == items_.size()) items_.emplace_back();
  items_[count_].bytes = bytes;
  items_[count_].from = from;
  count_++;
}

asio::awaitable<std::error_code> PacketConn::ReadBatch(PacketBatch& batch) {
  batch.Clear();
  auto d = co_await WaitReadFrom();
  if (d.ec) co_return d.ec;
  auto bytes = d.payload.Bytes();
  batch.Hold(std::move(d.payload));
  batch.Add(bytes, d.from);
  co_return std::error_code{};
}

asio::awaitable<std::error_code> PacketConn::WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                          const Address& to) {
  for (const auto& d : datagrams) {
    auto ec = co_await WriteTo(d, to);
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

asio::awaitable<Datagram> PacketConn::WaitReadFrom() {
  Datagram d;
  d.payload = buf::Buffer::NewPacket();
  auto r = co_await ReadFrom(d.payload.FreeBytes());
  d.ec = r.ec;
  d.from = std::move(r.from);
  if (r.n > 0) {
    d.payload.Extend(r.n);
  } else {
    d.payload.Release();
  }
  co_return d;
}

UdpConn::UdpConn(asio::ip::udp::socket s) : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_), wr_(ex_) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  auto le = sock_.local_endpoint(ec);
  if (!ec) {
    local_ = Address::UDP({netip::IPAddr::FromAsio(le.address()).Unmap(), le.port()});
    family_ = le.protocol().family();
  }
}

UdpConn::~UdpConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(const asio::any_io_executor& ex, const netip::AddrPort& at) {
  asio::ip::udp::socket s(ex);
  asio::ip::udp::endpoint ep(at.addr.ToAsio(), at.port);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  // Not inherited by programs started meanwhile (see the TCP sockets).
  if (!ec) ::fcntl(s.native_handle(), F_SETFD, ::fcntl(s.native_handle(), F_GETFD) | FD_CLOEXEC);
  if (!ec) s.bind(ep, ec);
  if (ec) return Error::Wrap("listen udp " + at.String(), Error(NormalizeError(ec)));
  return std::make_shared<UdpConn>(std::move(s));
}

asio::awaitable<PacketResult> UdpConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    if (Closed()) co_return PacketResult{0, {}, make_error_code(NetErrc::closed)};
    if (rd_.Passed()) co_return PacketResult{0, {}, make_error_code(NetErrc::timeout)};
    if (gro_) {
      if (const auto* d = NextRest()) {
        size_t n = std::min(b.size(), d->bytes.size());
        std::memcpy(b.data(), d->bytes.data(), n);
        co_return PacketResult{n, d->from, {}};
      }
      if (FillRest()) continue;
    } else {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) co_return PacketResult{static_cast<size_t>(n), FromSockaddr(ss), {}};
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return PacketResult{0, {}, std::error_code(e, std::system_category())};
    auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
    if (Closed()) co_return PacketResult{0, {}, make_error_code(NetErrc::closed)};
    if (ec) co_return PacketResult{0, {}, ec};
  }
}

asio::awaitable<Datagram> UdpConn::WaitReadFrom() {
  for (;;) {
    if (Closed()) co_return Datagram{{}, {}, make_error_code(NetErrc::closed)};
    if (rd_.Passed()) co_return Datagram{{}, {}, make_error_code(NetErrc::timeout)};
    if (gro_) {
      if (const auto* d = NextRest()) {
        if (d->bytes.empty()) co_return Datagram{{}, d->from, {}};
        auto b = buf::Buffer::NewPacket();
        b.Write(d->bytes.first(std::min(d->bytes.size(), b.FreeLen())));
        co_return Datagram{std::move(b), d->from, {}};
      }
      if (FillRest()) continue;
    } else {
      auto b = buf::Buffer::NewPacket();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      auto free = b.FreeBytes();
      ssize_t n = ::recvfrom(sock_.native_handle(), free.data(), free.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&ss), &len);
      if (n > 0) {
        b.Extend(static_cast<size_t>(n));
        co_return Datagram{std::move(b), FromSockaddr(ss), {}};
      }
      if (n == 0) co_return Datagram{{}, FromSockaddr(ss), {}};
      // Wait with no buffer held.
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return Datagram{{}, {}, std::error_code(e, std::system_category())};
    auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
    if (Closed()) co_return Datagram{{}, {}, make_error_code(NetErrc::closed)};
    if (ec) co_return Datagram{{}, {}, ec};
  }
}

const PacketBatch::Item* UdpConn::NextRest() {
  if (!rest_ || rest_next_ >= rest_->Size()) return nullptr;
  return &rest_->Items()[rest_next_++];
}

bool UdpConn::FillRest() {
  if (!rest_) rest_ = std::make_unique<PacketBatch>(kGroSlot);
  rest_->Clear();
  rest_next_ = 0;
  return RecvSome(sock_.native_handle(), *rest_, true) > 0;
}

asio::awaitable<std::error_code> UdpConn::WriteTo(std::span<const uint8_t> b, const Address& to) {
  if (!to.IP().IsValid()) co_return make_error_code(std::errc::destination_address_required);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to.IP(), to.Port(), family_, ss);
  for (;;) {
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (wr_.Passed()) co_return make_error_code(NetErrc::timeout);
    ssize_t n = ::sendto(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) co_return std::error_code{};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::error_code(e, std::system_category());
    auto ec = co_await wr_.WaitReady(sock_, asio::socket_base::wait_write);
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (ec) co_return ec;
  }
}

asio::awaitable<std::error_code> UdpConn::ReadBatch(PacketBatch& batch) {
  for (;;) {
    batch.Clear();
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (rd_.Passed()) co_return make_error_code(NetErrc::timeout);
    if (rest_ && rest_next_ < rest_->Size()) {
      // Segments a single read left: copied, since the next single read
      // refills their storage.
      auto room = batch.Storage();
      size_t off = 0;
      while (rest_next_ < rest_->Size()) {
        const auto& d = rest_->Items()[rest_next_];
        // What does not fit waits for the next read; a first datagram
        // longer than the room is cut, as a single read would cut it.
        if (d.bytes.size() > room.size() - off && !batch.Empty()) break;
        size_t n = std::min(d.bytes.size(), room.size() - off);
        std::memcpy(room.data() + off, d.bytes.data(), n);
        batch.Add(room.subspan(off, n), d.from);
        off += n;
        rest_next_++;
      }
      co_return std::error_code{};
    }
    if (!gro_tried_ && batch.Storage().size() >= kGroSlot) {
      // Coalesced reads once a batch reader is there: the single reads
      // split what the kernel joined from then on.
      gro_tried_ = true;
      int one = 1;
      gro_ = ::setsockopt(sock_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    }
    if (RecvSome(sock_.native_handle(), batch, gro_) > 0) co_return std::error_code{};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::error_code(e, std::system_category());
    auto ec = co_await rd_.WaitReady(sock_, asio::socket_base::wait_read);
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (ec) co_return ec;
  }
}

asio::awaitable<std::error_code> UdpConn::WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                       const Address& to) {
  if (datagrams.empty()) co_return std::error_code{};
  if (!to.IP().IsValid()) co_return make_error_code(std::errc::destination_address_required);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to.IP(), to.Port(), family_, ss);
  size_t done = 0;
  std::error_code failed;  // a datagram dropped as too large
  while (done < datagrams.size()) {
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (wr_.Passed()) co_return make_error_code(NetErrc::timeout);
    bool segmented = false;
    ssize_t n = SendSome(sock_.native_handle(), datagrams, done, ss, len, gso_, &segmented);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = n == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    if (segmented && (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      // The path or kernel cannot segment (no checksum offload, a segment
      // above the device's MTU): send datagram by datagram from now on.
      gso_ = false;
      continue;
    }
    if (e == EMSGSIZE && !segmented) {
      // One datagram too large for the path (a QUIC path MTU probe, with
      // DF set): it is lost, the rest of the batch still goes.
      failed = std::error_code(e, std::system_category());
      done++;
      continue;
    }
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::error_code(e, std::system_category());
    auto ec = co_await wr_.WaitReady(sock_, asio::socket_base::wait_write);
    if (Closed()) co_return make_error_code(NetErrc::closed);
    if (ec) co_return ec;
  }
  co_return failed;
}

void UdpConn::SetOffload(bool on) {
  gso_ = on;
  if (!on && gro_) {
    int zero = 0;
    ::setsockopt(sock_.native_handle(), SOL_UDP, UDP_GRO, &zero, sizeof zero);
  }
  gro_ = false;
  gro_tried_ = !on;
}

std::error_code UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return make_error_code(NetErrc::closed);
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
  asio::dispatch(ex_, [self = std::static_pointer_cast<UdpConn>(shared_from_this())] {
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
  return {};
}

void UdpConn::SetReadDeadline(TimePoint t) {
  rd_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<UdpConn>(shared_from_this())] { self->rd_.Rearm(); });
}

void UdpConn::SetWriteDeadline(TimePoint t) {
  wr_.Set(t);
  asio::dispatch(ex_, [self = std::static_pointer_cast<UdpConn>(shared_from_this())] { self->wr_.Rearm(); });
}

}  // namespace veltrane::net
