#include "core/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veltrane::process {
namespace {

TEST(FindProcess, InvalidNetworkAndNothingThere) {
  EXPECT_TRUE(FindProcessName("icmp", netip::IPAddr::V4(127, 0, 0, 1), 1).error().Is(ErrInvalidNetwork));
  EXPECT_TRUE(FindProcessName("tcp", netip::IPAddr::V4(127, 0, 0, 1), 1).error().Is(ErrNotFound));
  EXPECT_TRUE(FindPackageName({}).error().Is(ErrPlatformNotSupport));
}

// Our own UDP socket on the unspecified address is found for any address.
TEST(FindProcess, OwnUdpSocketOnTheUnspecifiedAddress) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto o = FindProcess("udp", netip::IPAddr::V4(192, 0, 2, 7), ntohs(sa.sin_port));
  ::close(fd);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->pid, ::getpid());
  EXPECT_EQ(o->uid, ::getuid());
  EXPECT_EQ(o->path, std::filesystem::read_symlink("/proc/self/exe").string());
}

// A client that has already sent its FIN still owns its connection: the
// tunnel's lookup often runs after a short request was written and closed.
TEST(FindProcess, OwnTcpClientOpenAndHalfClosed) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int acc = ::accept(srv, nullptr, nullptr);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(cli, reinterpret_cast<sockaddr*>(&local), &len);
  const auto lo = netip::IPAddr::V4(127, 0, 0, 1);
  const uint16_t port = ntohs(local.sin_port);
  // Another program's connection may share the port (to another address).
  const netip::AddrPort to[] = {{lo, ntohs(sa.sin_port)}};

  auto open = FindProcess("tcp", lo, port, to);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_EQ(open->pid, ::getpid());
  ::shutdown(cli, SHUT_WR);  // FIN_WAIT on our side
  auto halfClosed = FindProcess("tcp", lo, port, to);
  ::close(cli);
  ::close(acc);
  ::close(srv);
  ASSERT_TRUE(halfClosed.ok()) << halfClosed.error().Message();
  EXPECT_EQ(halfClosed->pid, ::getpid());
}

// Two connections from one local address and port to two listeners, one
// held by a child process: the peer picks the owner; without peers (or with
// one that matches neither) the lookup still answers with one of them.
TEST(FindProcess, ConnectionsSharingALocalPortAreToldApartByTheirPeer) {
  const auto lo = netip::IPAddr::V4(127, 0, 0, 1);
  auto listener = [](sockaddr_in& sa) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return fd;
  };
  sockaddr_in l1{}, l2{};
  const int s1 = listener(l1), s2 = listener(l2);
  const int one = 1;
  const int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(a, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(a, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  ::getsockname(a, reinterpret_cast<sockaddr*>(&local), &len);
  ASSERT_EQ(::bind(b, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&l1), sizeof l1), 0);
  ASSERT_EQ(::connect(b, reinterpret_cast<sockaddr*>(&l2), sizeof l2), 0) << std::strerror(errno);
  const uint16_t port = ntohs(local.sin_port);

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // holds b until the parent closes the pipe
    ::close(a);
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(b);
  ::close(gate[0]);

  const netip::AddrPort to1[] = {{lo, ntohs(l1.sin_port)}};
  const netip::AddrPort to2[] = {{netip::IPAddr::V4(192, 0, 2, 1), 80}, {lo, ntohs(l2.sin_port)}};
  const netip::AddrPort neither[] = {{netip::IPAddr::V4(192, 0, 2, 1), 80}};
  auto mine = FindProcess("tcp", lo, port, to1);
  auto theirs = FindProcess("tcp", lo, port, to2);
  auto any = FindProcess("tcp", lo, port, neither);
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  ::close(a);
  ::close(s1);
  ::close(s2);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_TRUE(theirs.ok()) << theirs.error().Message();
  ASSERT_TRUE(any.ok()) << any.error().Message();
  EXPECT_EQ(mine->pid, ::getpid());
  EXPECT_EQ(theirs->pid, child);
  EXPECT_TRUE(any->pid == ::getpid() || any->pid == child) << any->pid;
}

}  // namespace
}  // namespace veltrane::process
