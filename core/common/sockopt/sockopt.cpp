#include "core/common/sockopt/sockopt.h"

#include "core/common/net/packet.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace veltrane::sockopt {
namespace {

Error SysError(int e) { return Error(std::error_code(e, std::system_category())); }

// The raw access: a socket that cannot be reached fails before any option.
Error Reach(int fd) {
  if (fd < 0) return Error(NetErrc::closed);
  if (::fcntl(fd, F_GETFD) < 0) return SysError(errno);
  return {};
}

}  // namespace

Error RawConnMark(int fd, int mark, bool* applied) {
  if (applied != nullptr) *applied = false;
  if (auto err = Reach(fd)) return err;
  if (mark == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) {
    if (applied != nullptr) *applied = true;
    return {};
  }
  int e = errno;
  // Marking never fails on a reachable socket: a missing right (or any other
  // refusal) leaves the socket unmarked, and the caller may warn about it.
  if (e == EBADF || e == ENOTSOCK) return SysError(e);
  return {};
}

Error RawConnReuseaddr(int fd) {
  if (auto err = Reach(fd)) return err;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SysError(errno);
  return {};
}

Error UDPReuseaddr(net::PacketConn& conn) {
  auto* udp = dynamic_cast<net::UdpConn*>(&conn);
  if (udp == nullptr) return {};
  return RawConnReuseaddr(udp->NativeHandle());
}

int UDPSocketOf(const std::shared_ptr<net::PacketConn>& pc) {
  for (auto c = pc; c; c = c->Upstream()) {
    if (auto* u = dynamic_cast<net::UdpConn*>(c.get())) return u->NativeHandle();
  }
  return -1;
}

void WidenUDPBuffers(const std::shared_ptr<net::PacketConn>& pc, int size) {
  const int fd = UDPSocketOf(pc);
  if (fd < 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace veltrane::sockopt
